// Pictures of the mesh through PyVista, imported at the first plot.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "quorvex/mesh/members.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {
namespace {

// A connection to the X display, if one opens, held until VTK has made its
// own: VTK's X window aborts the process where none opens, and an Xvfb whose
// last client leaves resets, which a connection made just then may not
// survive.  Asked of xcb, which Xlib connects through; the GL libraries keep
// state per Xlib display.
class XConnection {
public:
    XConnection() {
        // Left loaded: VTK's X window links it anyway.
        void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!xcb) return;
        auto connect = reinterpret_cast<void* (*)(const char*, int*)>(dlsym(xcb, "xcb_connect"));
        has_error_ = reinterpret_cast<int (*)(void*)>(dlsym(xcb, "xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<void (*)(void*)>(dlsym(xcb, "xcb_disconnect"));
        if (!connect || !has_error_ || !disconnect_) return;
        {
            rt::Unlocked unlocked;  // a remote display can be slow to answer
            connection_ = connect(nullptr, nullptr);
        }
        rt::checkpoint();  // a Ctrl-C that cut the wait short wins
    }
    ~XConnection() {
        if (connection_) disconnect_(connection_);
    }
    XConnection(XConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), has_error_(other.has_error_),
          disconnect_(other.disconnect_) {}
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool opened() const { return connection_ && has_error_(connection_) == 0; }

private:
    void* connection_ = nullptr;
    int (*has_error_)(void*) = nullptr;
    void (*disconnect_)(void*) = nullptr;
};

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name && *name ? std::string("DISPLAY=") + name : "DISPLAY is not set";
}

// Raises, with the plotter closed, where rendering it here would abort the
// process or show nothing: VTK's X window needs an X display even off
// screen, and an off-screen-only window (EGL, OSMesa; what newer VTKs fall
// back to without a display) has no screen to show on.  Returns the
// connection to keep while the plotter renders.
XConnection check_renderable(py::handle plotter) {
    py::object window = py::getattr(plotter, "ren_win", py::none());
    if (window.is_none()) return {};  // not PyVista's plotter: its own business
    const auto kind = window.attr("GetClassName")().cast<std::string>();
    std::string problem;
    if (kind == "vtkXOpenGLRenderWindow") {
        XConnection display;
        if (display.opened()) return display;
        problem = "VTK renders through X, and no X display can be opened (" + display_name() + ")";
    } else if ((kind == "vtkEGLRenderWindow" || kind == "vtkOSOpenGLRenderWindow") &&
               !rt::truth(plotter.attr("off_screen"))) {
        problem = "No display to show the mesh on: VTK renders off screen only here (" + kind +
                  "); savefig saves a picture";
    } else {
        return {};
    }
    plotter.attr("close")();
    rt::raise(PyExc_RuntimeError, problem + ". On a machine without a display, run under xvfb-run -a.");
}

}  // namespace

py::object plot(const rt::Env& env, py::handle self, py::handle show_edges, py::object add_bounding_box,
                py::object show_axes, py::object show_grid, py::handle background_color, py::handle face_color,
                py::handle edge_color, py::handle font_color, py::handle off_screen) {
    py::object pv = env.import("pyvista");
    py::object convert_to_pyvista_mesh = env.from_import("._pyvista", "convert_to_pyvista_mesh");
    // The theme is process-wide: these colours stay for every later plot.
    py::object theme = pv.attr("global_theme");
    theme.attr("edge_color") = edge_color;
    theme.attr("font").attr("color") = font_color;
    py::object pv_mesh = convert_to_pyvista_mesh(self);
    py::object plotter = pv.attr("Plotter")("off_screen"_a = off_screen);
    plotter.attr("background_color") = background_color;
    plotter.attr("add_mesh")(pv_mesh, "color"_a = face_color, "show_edges"_a = show_edges);
    if (rt::truth(add_bounding_box)) plotter.attr("add_bounding_box")();
    if (rt::truth(show_axes)) plotter.attr("add_axes")("x_color"_a = "black", "y_color"_a = "black", "z_color"_a = "black");
    if (rt::truth(show_grid)) plotter.attr("show_grid")();
    return plotter;
}

// Building the plotter renders nothing, so the check follows _plot: its
// errors and its theme come as they would with a display, and the check
// sees the window that would render.
void show(py::handle self, py::tuple args, py::dict kwargs) {
    py::object plotter = rt::call_with_keyword(self.attr("_plot"), args, "off_screen", py::bool_(false), kwargs);
    XConnection display = check_renderable(plotter);
    plotter.attr("show")();
}

void savefig(py::handle self, py::handle filename, py::tuple args, py::dict kwargs) {
    py::object plotter = rt::call_with_keyword(self.attr("_plot"), args, "off_screen", py::bool_(true), kwargs);
    XConnection display = check_renderable(plotter);
    plotter.attr("show")("screenshot"_a = filename);
}

}  // namespace quorvex::mesh
