/*
 * Serves a package and its modules from one library. init_package stores the module table, creates
 * the package module under the name the interpreter's package context gives, registers it in
 * sys.modules, points its file, path and spec at a folder beside the library, and runs its top
 * level. A loader object placed first on sys.meta_path maps each "package.x.y" to a table entry.
 * Its find_spec builds a ModuleSpec with an origin of its own making, and exec_module runs that
 * entry's top level in the module the import system created. The table is shared state, set by
 * init_package and read by every later lookup.
 */
#include "runtime/package.hpp"

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace quorvex::rt {

namespace {

// Not owned: the entries must outlive every import, and the entry named "" is the package itself.
struct Table {
    const ModuleEntry* entries = nullptr;
    std::size_t size = 0;

    // A linear search by exact name; where names repeat, the first entry wins.
    const ModuleEntry* find(std::string_view relative) const {
        for (std::size_t i = 0; i < size; ++i)
            if (relative == entries[i].name) return &entries[i];
        return nullptr;
    }
} table;

// --- the finder and loader of the package's modules ---------------------------

struct LoaderObject {
    PyObject_HEAD
    PyObject* package;    // the package's name
    PyObject* directory;  // the package directory
};

LoaderObject* as_loader(PyObject* self) { return reinterpret_cast<LoaderObject*>(self); }

// The table entry of a module of this package, given its full name.
const ModuleEntry* entry_for(LoaderObject* loader, py::handle fullname, std::string& relative) {
    // A name that is not a str is not ours, so find_spec answers None.
    if (!PyUnicode_Check(fullname.ptr())) return nullptr;
    const std::string full = py::str(fullname);
    const std::string prefix = py::str(loader->package).cast<std::string>() + ".";
    // The prefix includes the dot: for package "pk", "pk.a.b" gives relative "a.b", while "pkx.a"
    // fails here and "pk." leaves nothing, so the package itself is never served by the loader.
    if (full.compare(0, prefix.size(), prefix) != 0) return nullptr;
    relative = full.substr(prefix.size());
    return relative.empty() ? nullptr : table.find(relative);
}

std::string module_file(LoaderObject* loader, const std::string& relative, bool is_package) {
    std::string path = py::str(loader->directory);
    // With directory "/lib/pk" and relative "a.b" this gives "/lib/pk/a/b.py", or
    // "/lib/pk/a/b/__init__.py" for a package.
    for (const char c : "/" + relative) path += c == '.' ? '/' : c;
    return path + (is_package ? "/__init__.py" : ".py");
}

PyObject* find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(keywords), &fullname, &path,
                                     &target))
        return nullptr;
    try {
        std::string relative;
        const ModuleEntry* entry = entry_for(as_loader(self), fullname, relative);
        // None lets the import system ask the next finder.
        if (!entry) Py_RETURN_NONE;
        const std::string origin = module_file(as_loader(self), relative, entry->is_package);
        py::object module_spec = py::module_::import("_frozen_importlib")
                              .attr("ModuleSpec")(py::handle(fullname), py::handle(self), "origin"_a = origin,
                                                  "is_package"_a = entry->is_package);
        module_spec.attr("has_location") = true;
        if (entry->is_package)
            module_spec.attr("submodule_search_locations") = make_list(py::str(origin.substr(0, origin.rfind('/'))));
        return module_spec.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }  // the default module will do

PyObject* exec_module(PyObject* self, PyObject* module) {
    try {
        std::string relative;
        const ModuleEntry* entry = entry_for(as_loader(self), py::getattr(module, "__name__"), relative);
        if (!entry) {
            PyErr_Format(PyExc_ImportError, "%R is not a module of this package", module);
            return nullptr;
        }
        // No bytecode cache stands behind these modules.
        py::setattr(module, "__cached__", py::none());
        if (!run_top_level(py::reinterpret_borrow<py::module_>(module), entry->top_level)) return nullptr;
        Py_RETURN_NONE;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* loader_repr(PyObject* self) {
    return PyUnicode_FromFormat("<loader of package %R>", as_loader(self)->package);
}

void loader_dealloc(PyObject* self) {
    Py_XDECREF(as_loader(self)->package);
    Py_XDECREF(as_loader(self)->directory);
    Py_TYPE(self)->tp_free(self);
}

// find_spec takes keywords, so it is cast through a plain function pointer to the PyCFunction type
// the table holds.
PyMethodDef loader_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"create_module", create_module, METH_O, nullptr},
    {"exec_module", exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* loader_type() {
    // The type is built once; ready() runs PyType_Ready only while the type is not yet ready.
    static PyTypeObject type = [] {
        PyTypeObject t = blank_type();
        t.tp_name = "quorvex_loader";
        t.tp_basicsize = sizeof(LoaderObject);
        t.tp_dealloc = loader_dealloc;
        t.tp_repr = loader_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_methods = loader_methods;
        return t;
    }();
    return ready(type);
}

// Puts a loader for `package` first on sys.meta_path, in place of one that
// an earlier, failed initialisation left there.
py::object install_loader(const std::string& package, const std::string& directory) {
    LoaderObject* loader = PyObject_New(LoaderObject, loader_type());
    if (!loader) throw py::error_already_set();
    // The fields are nulled before `result` owns the object, so a throw in the next lines
    // deallocates it safely through Py_XDECREF.
    loader->package = loader->directory = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(loader));
    loader->package = py::str(package).release().ptr();
    loader->directory = py::str(directory).release().ptr();

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    // The loop runs backwards so that each deletion shifts only entries already visited; it drops
    // every loader of this type for the same package.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(meta_path.size()) - 1; i >= 0; --i) {
        py::handle finder = meta_path[static_cast<std::size_t>(i)];
        if (Py_TYPE(finder.ptr()) == loader_type() && py::str(as_loader(finder.ptr())->package).equal(py::str(package)))
            PySequence_DelItem(meta_path.ptr(), i);
    }
    // The loader goes first so that it is asked before the path-based finders.
    meta_path.insert(0, result);
    return result;
}

// --- the package ----------------------------------------------------------------

// The directory of this library, found from one of its own addresses.
std::string library_directory() {
    Dl_info info{};
    // dladdr on a function of this library gives the library's file; where it fails, the current
    // folder "." is used.
    if (!dladdr(reinterpret_cast<void*>(&install_loader), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    // A relative file name is made absolute against the current directory.
    if (path.empty() || path[0] != '/') {
        py::object abspath = py::module_::import("os.path").attr("abspath");
        path = py::str(abspath(path));
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The attributes of the package module, set before its statements run.
void set_package_attributes(py::module_ module, const std::string& name) {
    // For "a.b.pk" the leaf is "pk"; with no dot, rfind gives npos, and npos + 1 wraps to 0, so
    // the whole name is used.
    const std::string leaf = name.substr(name.rfind('.') + 1);
    const std::string directory = library_directory() + "/" + leaf;
    py::str file(directory + "/__init__.py");
    py::list path = make_list(py::str(directory));

    module.attr("__package__") = py::str(name);
    module.attr("__loader__") = install_loader(name, directory);
    // The spec is built from the attributes set so far; its origin and locations are overwritten
    // below, since the module has no __file__ yet.
    py::object module_spec = py::module_::import("_frozen_importlib").attr("_spec_from_module")(module);
    module.attr("__spec__") = module_spec;
    module.attr("__doc__") = py::none();
    module.attr("__file__") = file;
    module.attr("__path__") = path;
    module_spec.attr("origin") = file;
    module_spec.attr("has_location") = true;
    module_spec.attr("submodule_search_locations") = path;
    module.attr("__cached__") = py::none();
}

void package_top_level_failed(PyObject* module) noexcept {
    PyObject *type, *value, *tb;
    // The pending error is saved so the cleanup calls can run, then restored so the caller sees
    // the original failure.
    PyErr_Fetch(&type, &value, &tb);
    // The module may have been renamed meanwhile; its current name counts.
    if (PyObject* name = PyModule_GetNameObject(module)) {
        // A failed removal, for example because the name is already gone, is ignored.
        if (PyDict_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
        Py_DECREF(name);
    } else {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

PyObject* init_package(const char* default_name, const ModuleEntry* entries, std::size_t size) noexcept {
    // Each call replaces the table that every loader reads.
    table = Table{entries, size};
    const ModuleEntry* package = table.find("");

    // The interpreter names the module it is loading; that name is ours.
    static std::string name;
    // The name is static because m_name keeps pointing at its characters after this call returns.
    name = _Py_PackageContext ? _Py_PackageContext : default_name;
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    definition.m_name = name.c_str();

    PyObject* module = PyModule_Create2(&definition, 1013);
    if (!module) return nullptr;
    // The package is in sys.modules before its top level runs, so sub-modules it imports can find
    // their parent.
    if (PyDict_SetItemString(PyImport_GetModuleDict(), name.c_str(), module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    bool ok;
    try {
        set_package_attributes(py::reinterpret_borrow<py::module_>(module), name);
        ok = run_top_level(py::reinterpret_borrow<py::module_>(module), package->top_level);
    } catch (...) {
        set_error_from_current_exception();
        ok = false;
    }
    // On failure the module leaves sys.modules under its current name, and this function's
    // reference is dropped.
    if (!ok) {
        package_top_level_failed(module);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace quorvex::rt
