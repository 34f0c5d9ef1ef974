/*
 * Implements a Python-callable function type whose body is a C++ trampoline. make_function parses
 * the `def` text, orders the parameters as co_varnames (positional, keyword-only, *args,
 * **kwargs), evaluates defaults and annotations once, and fills a GC-tracked FunctionObject. On
 * each call, function_call binds positional arguments, keywords, defaults and keyword defaults
 * into a fixed array of slots in that same order and hands it to the trampoline. When binding
 * fails, a stub Python function compiled from the same signature is called, so the TypeError is
 * the interpreter's own. The code object that inspect reads is built from the same stub on first
 * use and cached.
 */
#include "runtime/function.hpp"

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <structmember.h>

#include "native/signature.hpp"
#include "runtime/imports.hpp"

namespace quorvex::rt {

namespace {

// Upper bound on co_varnames entries; make_function rejects larger signatures, so function_call's
// stack array of slots cannot overflow.
constexpr std::size_t max_slots = 32;

// Each PyObject* field is an owned reference or null, and function_clear releases them all. In
// varnames, the first argcount names are positional-or-keyword and the next kwonlycount are
// keyword-only; the *args name follows if varargs is set, then the **kwargs name if varkw is set.
struct FunctionObject {
    PyObject_HEAD
    Trampoline call;
    Py_ssize_t argcount;     // parameters that take a position or a keyword
    Py_ssize_t kwonlycount;  // keyword-only parameters, after those
    bool varargs, varkw;
    PyObject* varnames;      // tuple in co_varnames order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;      // tuple or null
    PyObject* kwdefaults;    // dict or null
    PyObject* annotations;   // dict or null
    PyObject* closure;       // tuple of cells or null
    PyObject* code;          // made on first use
    PyObject* dict;
    // Weak reference list, found through tp_weaklistoffset; it is not an owned field, so dealloc
    // clears it with PyObject_ClearWeakRefs.
    PyObject* weakrefs;
    // The module's __file__, or "<unknown>"; it names the compiled stub and the traceback frame.
    PyObject* file;
    // Line of the `def`; signature_code pads the stub source with newlines so that the stub's code
    // object reports this line.
    int line;
};

// The cast is unchecked, so the object must be an instance of function_type().
FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- the signature as a code object ------------------------------------------

// inspect and the interpreter's own argument binding both read a code object;
// compiling a stub `def` with the same parameters gives an exact one.
PyObject* signature_code(FunctionObject* f) {
    // Cached after the first success; a failure leaves code null, so a later call tries again.
    if (f->code) return f->code;
    std::string params;
    const auto add = [&](const char* prefix, PyObject* name) {
        if (!params.empty()) params += ", ";
        params += prefix;
        params += PyUnicode_AsUTF8(name);
    };
    Py_ssize_t i = 0;
    // i stops at argcount, so the keyword-only loop below resumes from there.
    for (; i < f->argcount; ++i) add("", PyTuple_GET_ITEM(f->varnames, i));
    const Py_ssize_t star = f->argcount + f->kwonlycount;
    // The *args name comes after the keyword-only names in varnames but must be written before
    // them in the def. Without *args, a bare "*" marks what follows as keyword-only: argcount 1
    // and kwonlycount 1 give "a, *, b".
    if (f->varargs) add("*", PyTuple_GET_ITEM(f->varnames, star));
    else if (f->kwonlycount) params += params.empty() ? "*" : ", *";
    for (; i < star; ++i) add("", PyTuple_GET_ITEM(f->varnames, i));
    // **kwargs is last in varnames: at index star, or star + 1 when *args is present.
    if (f->varkw) add("**", PyTuple_GET_ITEM(f->varnames, star + (f->varargs ? 1 : 0)));

    const char* name = PyUnicode_AsUTF8(f->name);
    if (!name) return nullptr;
    std::string source(static_cast<std::size_t>(f->line > 1 ? f->line - 1 : 0), '\n');
    source += "def " + std::string(name) + "(" + params + "):\n    pass\n";
    // Compiled as a module, so the function's own code is one of the module code's constants, not
    // the module code itself.
    PyObject* module_code = Py_CompileString(source.c_str(), PyUnicode_AsUTF8(f->file), Py_file_input);
    if (!module_code) return nullptr;
    PyObject* consts = reinterpret_cast<PyCodeObject*>(module_code)->co_consts;
    // The stub source holds one def and no other nested code, so the first code constant found is
    // its code.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(consts); ++k) {
        PyObject* c = PyTuple_GET_ITEM(consts, k);
        if (PyCode_Check(c)) {
            // The module code is released below, so the nested code needs its own reference, kept
            // in f->code.
            Py_INCREF(c);
            f->code = c;
            break;
        }
    }
    Py_DECREF(module_code);
    return f->code;
}

// Arguments that do not fit: let a stub function with the same code
// reject them, so that the TypeError is the interpreter's own.
PyObject* binding_error(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    // The stub gets the same code, globals, qualname, defaults and kwdefaults, so its binding
    // rules and error message match a Python def of this signature.
    PyObject* code = signature_code(f);
    if (!code) return nullptr;
    py::object stub = py::reinterpret_steal<py::object>(PyFunction_New(code, f->globals));
    if (!stub) return nullptr;
    if (PyObject_SetAttrString(stub.ptr(), "__qualname__", f->qualname) < 0) return nullptr;
    if (f->defaults && PyFunction_SetDefaults(stub.ptr(), f->defaults) < 0) return nullptr;
    if (f->kwdefaults && PyFunction_SetKwDefaults(stub.ptr(), f->kwdefaults) < 0) return nullptr;
    // The stub's body is `pass`, so a successful bind only returns None.
    PyObject* result = PyObject_Call(stub.ptr(), args, kwargs);
    if (!result) return nullptr;
    Py_DECREF(result);
    // Reached only when the stub accepts what function_call rejected; a SystemError keeps the
    // disagreement from passing silently.
    PyErr_Format(PyExc_SystemError, "%U() accepted arguments it was given as unfit", f->qualname);
    return nullptr;
}

// --- calling --------------------------------------------------------------

Py_ssize_t keyword_index(FunctionObject* f, PyObject* key) {
    // Only the named parameters are keyword targets; the *args and **kwargs names are not.
    const Py_ssize_t n = f->argcount + f->kwonlycount;
    // First pass by identity: varnames are interned, and keyword names from call sites usually are
    // too, so most keys match without a comparison.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->varnames, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Second pass by value, for keys that are equal strings but not the same object; a non-str
        // key counts as unequal, so it ends at -1.
        const int eq = PyUnicode_Check(key) ? PyUnicode_Compare(PyTuple_GET_ITEM(f->varnames, i), key) : 1;
        if (eq == 0) return i;
    }
    return -1;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    // Slots hold borrowed references from args, kwargs, the defaults kept below, or the two extras
    // owned here; all of them outlive the call.
    PyObject* slots[max_slots] = {};
    py::object extra_args, extra_kwargs;

    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Positions fill parameters only up to argcount; any surplus goes to *args.
    const Py_ssize_t npos = nargs < f->argcount ? nargs : f->argcount;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (nargs > f->argcount && !f->varargs) return binding_error(f, args, kwargs);
    if (f->varargs) {
        // With argcount 2 and 5 arguments, extra_args is args[2:5], a 3-tuple; with 1 argument it
        // is an empty tuple.
        extra_args = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, f->argcount, nargs));
        if (!extra_args) return nullptr;
    }
    // **kwargs gets a fresh dict on each call, even when no extra keyword is given.
    if (f->varkw) extra_kwargs = py::dict();

    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const Py_ssize_t i = keyword_index(f, key);
            if (i >= 0) {
                // A keyword for a slot already filled by position: the stub reports the
                // interpreter's "multiple values" error.
                if (slots[i]) return binding_error(f, args, kwargs);
                slots[i] = value;
            } else if (f->varkw && PyUnicode_Check(key)) {
                if (PyDict_SetItem(extra_kwargs.ptr(), key, value) < 0) return nullptr;
            } else {
                return binding_error(f, args, kwargs);
            }
        }
    }

    // The call may replace __defaults__; the values it binds stay alive.
    const py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
    const py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults);
    const Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Unfilled positional parameters take defaults aligned to the end. With argcount 3 and two
    // defaults, parameter 1 takes defaults[0] and parameter 2 takes defaults[1]; parameter 0 gives
    // d = -1, a missing argument.
    for (Py_ssize_t i = npos; i < f->argcount; ++i) {
        if (slots[i]) continue;
        const Py_ssize_t d = i - (f->argcount - ndefaults);
        if (d < 0) return binding_error(f, args, kwargs);
        slots[i] = PyTuple_GET_ITEM(f->defaults, d);
    }
    const Py_ssize_t star = f->argcount + f->kwonlycount;
    // An unfilled keyword-only parameter takes its __kwdefaults__ entry by name; a lookup error
    // propagates, and a missing key is a missing argument.
    for (Py_ssize_t i = f->argcount; i < star; ++i) {
        if (slots[i]) continue;
        PyObject* d = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->varnames, i)) : nullptr;
        if (!d) return PyErr_Occurred() ? nullptr : binding_error(f, args, kwargs);
        slots[i] = d;
    }
    // The collectors follow the named parameters in varnames order, so the trampoline sees one
    // slot per co_varnames entry.
    Py_ssize_t next = star;
    if (f->varargs) slots[next++] = extra_args.ptr();
    if (f->varkw) slots[next++] = extra_kwargs.ptr();

    PyObject* result = f->call(Env(self), slots);
    // Adds a frame with the def's file, name and line to the traceback of the error the body
    // raised.
    if (!result) add_traceback(PyUnicode_AsUTF8(f->file), PyUnicode_AsUTF8(f->name), f->line, f->globals);
    return result;
}

// Read on the class (obj null or None) it gives the function itself; read on an instance it gives
// a bound method, as Python functions do.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// --- lifetime ---------------------------------------------------------------

#define QUORVEX_FUNCTION_FIELDS(X) \
    X(varnames) X(name) X(qualname) X(module) X(doc) X(globals) X(defaults) \
    X(kwdefaults) X(annotations) X(closure) X(code) X(dict) X(file)

// Visits each owned field except weakrefs, so the collector can break cycles such as a function
// stored in its own module's globals.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
#define X(field) Py_VISIT(f->field);
    QUORVEX_FUNCTION_FIELDS(X)
#undef X
    return 0;
}

// Py_CLEAR nulls each field as it goes, so dealloc can call this after the collector already has.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
#define X(field) Py_CLEAR(f->field);
    QUORVEX_FUNCTION_FIELDS(X)
#undef X
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked before anything is cleared, so the collector never visits a half-torn object; weak
    // references are cleared while the fields are still whole.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// --- attributes -------------------------------------------------------------

PyObject* none_if_null(PyObject* v) {
    // An absent optional field reads as None; the result is always a new reference.
    PyObject* r = v ? v : Py_None;
    Py_INCREF(r);
    return r;
}

// Replaces a field, checking the type as the interpreter's functions do.
int set_field(PyObject*& field, PyObject* value, bool (*accept)(PyObject*), bool none_clears, const char* message) {
    // Deletion (null) or None clears the field when none_clears is set; otherwise deletion is a
    // TypeError with message.
    if (value == nullptr || (none_clears && value == Py_None)) {
        if (value == nullptr && !none_clears) {
            PyErr_SetString(PyExc_TypeError, message);
            return -1;
        }
        Py_CLEAR(field);
        return 0;
    }
    // A null accept takes any value.
    if (accept && !accept(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_INCREF(value);
    // Py_XSETREF stores the new value before it releases the old one, so code run by that release
    // already sees the new field.
    Py_XSETREF(field, value);
    return 0;
}

bool is_str(PyObject* v) { return PyUnicode_Check(v); }
bool is_tuple(PyObject* v) { return PyTuple_Check(v); }
bool is_dict(PyObject* v) { return PyDict_Check(v); }

PyObject* get_name(PyObject* self, void*) { return none_if_null(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->name, v, is_str, false, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) { return none_if_null(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->qualname, v, is_str, false, "__qualname__ must be set to a string object");
}
PyObject* get_doc(PyObject* self, void*) { return none_if_null(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    // A deleted __doc__ stores None, so with no accept check this setter never raises and its
    // empty message is never used.
    return set_field(as_function(self)->doc, v ? v : Py_None, nullptr, false, "");
}
PyObject* get_module(PyObject* self, void*) { return none_if_null(as_function(self)->module); }
int set_module(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->module, v ? v : Py_None, nullptr, false, "");
}
PyObject* get_defaults(PyObject* self, void*) { return none_if_null(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->defaults, v, is_tuple, true, "__defaults__ must be set to a tuple object");
}
PyObject* get_kwdefaults(PyObject* self, void*) { return none_if_null(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->kwdefaults, v, is_dict, true, "__kwdefaults__ must be set to a dict object");
}
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Created empty on first read and kept, so later reads and mutations all see the same dict.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    return set_field(as_function(self)->annotations, v, is_dict, true, "__annotations__ must be set to a dict object");
}
PyObject* get_globals(PyObject* self, void*) { return none_if_null(as_function(self)->globals); }
PyObject* get_closure(PyObject* self, void*) { return none_if_null(as_function(self)->closure); }
PyObject* get_code(PyObject* self, void*) {
    // __code__ may compile the stub on this read; a null result passes the failure on.
    PyObject* code = signature_code(as_function(self));
    Py_XINCREF(code);
    return code;
}

// __globals__, __closure__ and __code__ have no setter, so they are read-only; __dict__ uses the
// dict at tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions pickle and copy by reference, as the interpreter's own do: a
// string from __reduce__ names a global of the function's module, which
// pickle stores and looks up again, and which copy takes as "is itself".
PyObject* function_reduce(PyObject* self, PyObject*) { return none_if_null(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type is filled in once, on the first call, as a function-local static.
PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t = blank_type();
        t.tp_name = "quorvex_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_repr = function_repr;
        t.tp_call = function_call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#ifdef Py_TPFLAGS_METHOD_DESCRIPTOR
        // Calling f(obj, ...) is the same as calling f.__get__(obj)(...).
        t.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        // These offsets tell the generic attribute and weakref machinery where the instance dict
        // and weak reference list live.
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_getset = function_getset;
        t.tp_methods = function_methods;
        // tp_descr_get makes instances bind as methods when stored on a class.
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
    return ready(type);
}

// --- making functions ---------------------------------------------------------

// The value of a literal default; nothing for any other expression.
std::optional<py::object> literal(const std::string& text) {
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    // Quoted text with no backslash is its own contents, so "'ab'" gives "ab"; escapes and
    // mismatched quotes go on to evaluate.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front() &&
        text.find('\\') == std::string::npos)
        return py::str(text.substr(1, text.size() - 2));
    const char* end = text.data() + text.size();
    long long i;
    // The whole text must parse: "12" gives int 12, while "1.5" stops at '.' here and parses as a
    // float below.
    if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end) return py::int_(i);
    double d;
    if (auto r = std::from_chars(text.data(), end, d); r.ec == std::errc() && r.ptr == end) return py::float_(d);
    return std::nullopt;
}

// An annotation as the interpreter stores it without postponed evaluation:
// the value of the expression in the module's namespace.
py::object evaluate(const std::string& text, py::handle globals) {
    if (text == "None") return py::none();
    // Only letters, digits, '_' and '.' count as a dotted name; anything else goes through the
    // builtin eval in the module's namespace.
    bool dotted_name = !text.empty();
    for (const char c : text) dotted_name = dotted_name && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.');
    if (!dotted_name) return lookup_global(globals.ptr(), "eval")(text, globals);
    const auto dot = text.find('.');
    // For "a.b.c", a is looked up as a global, then b and c are read as attributes; start is each
    // dot, and next - start - 1 is the length of the part after it.
    py::object value = lookup_global(globals.ptr(), text.substr(0, dot).c_str());
    for (auto start = dot; start != std::string::npos;) {
        const auto next = text.find('.', start + 1);
        value = value.attr(py::str(text.substr(start + 1, next - start - 1)));
        start = next;
    }
    return value;
}

// A default as the interpreter stores it: the value of the expression in the
// module's namespace, taken once, when the function is defined.
py::object default_value(const std::string& text, py::handle globals) {
    // Literals skip evaluation; any other default is evaluated once, here, at definition time.
    if (std::optional<py::object> value = literal(text)) return *value;
    return evaluate(text, globals);
}

}  // namespace

py::object lookup_global(PyObject* globals, const char* name) {
    py::str key(name);
    // Globals first, then the builtins of the current frame, as interpreted name lookup does; an
    // error other than a missing key propagates.
    if (PyObject* v = PyDict_GetItemWithError(globals, key.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyObject* v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    throw py::error_already_set();
}

py::object Env::global(const char* name) const {
    return lookup_global(as_function(function_)->globals, name);
}

py::object Env::class_cell() const {
    PyObject* closure = as_function(function_)->closure;
    // The class cell is closure[0]; without a closure, or before set_class_cell fills it, this
    // raises the RuntimeError super() would.
    PyObject* cls = closure ? PyCell_GET(PyTuple_GET_ITEM(closure, 0)) : nullptr;
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(cls);
}

// A function's frame has no locals mapping: __import__ gets None for them.
py::object Env::import(const char* module) const {
    return import_name(as_function(function_)->globals, py::none(), module, py::none());
}

py::object Env::from_import(const char* module, const char* name) const {
    // The name is passed as fromlist, and import_from then takes that name out of the imported
    // module.
    return import_from(import_name(as_function(function_)->globals, py::none(), module, py::make_tuple(name)), name);
}

py::object make_function(const Definition& def, Trampoline call, std::size_t arity) {
    const native::SignatureText sig = native::parse_signature(def.signature);
    using native::Parameter;

    std::vector<const Parameter*> order;  // co_varnames order
    // Parameters of each kind keep their written order within the kind, which gives co_varnames
    // order.
    for (const auto kind : {Parameter::positional, Parameter::keyword_only, Parameter::var_positional, Parameter::var_keyword})
        for (const auto& p : sig.parameters)
            if (p.kind == kind) order.push_back(&p);
    // The trampoline reads exactly arity slots, so a signature that disagrees with the
    // implementation, or one with more than max_slots names, is a programming error.
    if (order.size() != arity || arity > max_slots)
        throw std::logic_error(std::string("implementation does not fit ") + def.signature);

    py::dict globals = py::reinterpret_borrow<py::dict>(def.globals);
    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    py::tuple varnames(order.size());
    std::size_t argcount = 0, kwonlycount = 0;
    bool varargs = false, varkw = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Parameter& p = *order[i];
        // Interned names let keyword_index match most keywords by identity.
        PyObject* name = PyUnicode_InternFromString(p.name.c_str());
        if (!name) throw py::error_already_set();
        // PyTuple_SET_ITEM steals the reference, so name needs no release.
        PyTuple_SET_ITEM(varnames.ptr(), static_cast<Py_ssize_t>(i), name);
        switch (p.kind) {
            case Parameter::positional: ++argcount; break;
            case Parameter::keyword_only: ++kwonlycount; break;
            case Parameter::var_positional: varargs = true; break;
            case Parameter::var_keyword: varkw = true; break;
        }
        if (p.default_text) {
            // Positional defaults are appended in written order, so the tuple aligns with the last
            // parameters as function_call expects.
            if (p.kind == Parameter::positional) defaults.append(default_value(*p.default_text, globals));
            else kwdefaults[py::str(p.name)] = default_value(*p.default_text, globals);
        }
    }
    // Annotations are stored in the order the parameters are written.
    const auto annotate = [&](const std::string& key, const std::string& text) {
        // With postponed annotations the text is kept as a str; otherwise it is evaluated now in
        // the module's namespace.
        annotations[py::str(key)] = def.postponed_annotations ? py::str(text) : evaluate(text, globals);
    };
    for (const auto& p : sig.parameters)
        if (p.annotation) annotate(p.name, *p.annotation);
    if (sig.returns) annotate("return", *sig.returns);

    py::object closure;
    if (def.class_cell) {
        // The cell starts empty and is filled by set_class_cell once the class exists; until then
        // class_cell() raises.
        py::object cell = py::reinterpret_steal<py::object>(PyCell_New(nullptr));
        if (!cell) throw py::error_already_set();
        closure = py::make_tuple(cell);
    }
    py::object module = globals.contains("__name__") ? py::object(globals["__name__"]) : py::object(py::none());
    py::object file = globals.contains("__file__") ? py::object(globals["__file__"]) : py::object(py::str("<unknown>"));
    py::object name = py::str(sig.name);
    py::object qualname = py::str(def.qualname_prefix + sig.name);
    py::object doc = def.doc ? py::object(py::str(def.doc)) : py::object(py::none());
    // No defaults are stored as null, so __defaults__ and __kwdefaults__ read None as for a Python
    // function without them.
    py::object defaults_tuple = defaults.empty() ? py::object() : py::object(py::tuple(defaults));
    py::object kwdefaults_dict = kwdefaults.empty() ? py::object() : py::object(kwdefaults);

    // Nothing below can fail once the object exists.
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->call = call;
    f->argcount = static_cast<Py_ssize_t>(argcount);
    f->kwonlycount = static_cast<Py_ssize_t>(kwonlycount);
    f->varargs = varargs;
    f->varkw = varkw;
    // Each release hands one owned reference to the object; absent defaults, kwdefaults and
    // closure are null.
    f->varnames = varnames.release().ptr();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->globals = globals.release().ptr();
    f->defaults = defaults_tuple.release().ptr();
    f->kwdefaults = kwdefaults_dict.release().ptr();
    f->annotations = annotations.release().ptr();
    f->closure = closure.release().ptr();
    // PyObject_GC_New leaves the body uninitialised, so every field must be set before tracking.
    f->code = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->file = file.release().ptr();
    f->line = def.line;
    // Tracked only once each field is set, so traverse never reads garbage.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

bool method_runs(py::handle self, const char* name, Trampoline call) {
    // The attribute is looked up as Python would, so an override in a subclass or the instance
    // dict yields a different object; a missing attribute raises.
    const py::object method = self.attr(name);
    if (!PyMethod_Check(method.ptr()) || PyMethod_GET_SELF(method.ptr()) != self.ptr()) return false;
    PyObject* function = PyMethod_GET_FUNCTION(method.ptr());
    // True only for a bound method of self whose function is one of these objects made with this
    // trampoline.
    return Py_TYPE(function) == function_type() && as_function(function)->call == call;
}

void set_class_cell(py::handle function, py::handle cls) {
    // The function must have been made with class_cell set, so its closure holds the one cell.
    PyObject* closure = as_function(function.ptr())->closure;
    if (PyCell_Set(PyTuple_GET_ITEM(closure, 0), cls.ptr()) < 0) throw py::error_already_set();
}

}  // namespace quorvex::rt
