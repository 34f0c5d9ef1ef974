// quorvex.__about__: the version of the installed distribution.
#include "modules.hpp"

namespace quorvex::about {

void top_level(rt::Scope& s) {
    try {
        s.from_import("importlib", {"metadata"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        try {
            s.import_as("importlib_metadata", "metadata");
        } catch (py::error_already_set& fallback) {
            if (!fallback.matches(PyExc_ImportError)) throw;
            s.assign("__version__", py::str("unknown"));
        }
    }
    // Not installed, or no metadata module at all (a NameError): "unknown".
    try {
        s.assign("__version__", [&] { return s["metadata"].attr("version")("quorvex"); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        s.assign("__version__", py::str("unknown"));
    }
}

}  // namespace quorvex::about
