/*
 * Implements the shared interop helpers. Imports prefer sys.modules over the import system. Text
 * conversions carry undecodable bytes as lone surrogates across the C++ boundary. Python error
 * indicators become pybind11 exceptions, and exceptions can be raised with a chosen cause or
 * context. ClassBuilder makes a real Python class through its base's metaclass and then attaches
 * members. bind_from_imports and bind_lazy_imports both resolve through import and from_import,
 * and raise_from and raise_in_context both end in raise_obj, which sets the error indicator before
 * throwing.
 */
#include "interop.hpp"

namespace bremlo {

py::object imported_module(const char* name) {
    // PyImport_GetModule gives a new reference or null; null with no error set means the module is
    // not in sys.modules, so None comes back, while null with an error set propagates.
    PyObject* found = PyImport_GetModule(py::str(name).ptr());
    if (found == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(found);
}

namespace {

// Whether a module is still being imported (by another thread, say).
bool being_imported(py::handle mod) {
    PyObject* spec = nullptr;
    // A missing or None __spec__ counts as not being imported.
    if (PyObject_GetOptionalAttrString(mod.ptr(), "__spec__", &spec) < 0) throw py::error_already_set();
    py::object spec_obj = py::reinterpret_steal<py::object>(spec);
    if (spec == nullptr || spec == Py_None) return false;
    PyObject* initializing = nullptr;
    // _initializing is set on the spec by the import system while the module's code runs; absent
    // or false means loading is over.
    if (PyObject_GetOptionalAttrString(spec, "_initializing", &initializing) < 0) throw py::error_already_set();
    py::object flag = py::reinterpret_steal<py::object>(initializing);
    return initializing != nullptr && truthy(flag);
}

}  // namespace

py::object import(const char* module) {
    // A module imported already is taken from sys.modules rather than
    // through the import system, which finds `__import__` among the builtins
    // of whatever Python frame runs at the moment: a signal handler may run
    // in a frame whose builtins are empty (a namedtuple's constructor), and
    // must still work there.  One still being imported goes through the
    // import system, which waits for it.
    py::object mod = imported_module(module);
    if (!mod.is_none() && !being_imported(mod)) return mod;
    return py::module_::import(module);
}

py::object module_attr(const char* module, const char* name) { return import(module).attr(name); }

py::object from_import(const char* module, const char* name) {
    py::object mod = import(module);
    PyObject* value = nullptr;
    // The attribute wins over a submodule of the same name, as in a from-import; only when it is
    // absent is "module.name" imported, e.g. from_import("a", "b") then tries to import a.b.
    int found = PyObject_GetOptionalAttrString(mod.ptr(), name, &value);
    if (found < 0) throw py::error_already_set();
    if (found == 1) return py::reinterpret_steal<py::object>(value);
    std::string sub = std::string(module) + "." + name;
    try {
        return import(sub.c_str());
    } catch (py::error_already_set& e) {
        // Only the submodule itself missing means "no such name"; a module
        // it imports being missing is that module's failure.
        if (!e.matches(PyExc_ModuleNotFoundError) || str_of(e.value().attr("name")) != sub) throw;
    }
    // Reached only when the module has no such attribute and the submodule itself was not found.
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
}

void bind_from_imports(py::module_& m, std::span<const FromImport> table) {
    for (const auto& entry : table) {
        // Entries bind in table order, so a failure midway leaves the earlier names bound on m and
        // stops the rest.
        m.attr(entry.as) = entry.name != nullptr ? from_import(entry.module, entry.name) : import(entry.module);
    }
}

void bind_lazy_imports(py::module_& m, std::span<const FromImport> table) {
    std::string module_name = str_of(m.attr("__name__"));
    // The lambda copies the span, not the entries it views, hence the table's required lifetime; a
    // name not in the table raises AttributeError so that getattr with a default and hasattr keep
    // working.
    m.def("__getattr__", [table, module_name](py::str name) -> py::object {
        for (const auto& entry : table) {
            if (!name.equal(py::str(entry.as))) continue;
            py::object value = entry.name != nullptr ? from_import(entry.module, entry.name) : import(entry.module);
            import(module_name.c_str()).attr(entry.as) = value;
            return value;
        }
        throw py::attribute_error("module '" + module_name + "' has no attribute " + str_of(py::repr(name)));
    });
}

py::object builtin(const char* name) { return import("builtins").attr(name); }

py::object get_logger(const char* name) { return import("logging").attr("getLogger")(name); }

py::object super_(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

bool isinstance_of(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string str_of(py::handle obj) {
    py::str text(py::reinterpret_borrow<py::object>(obj));
    // surrogatepass encodes lone surrogates as their own three UTF-8 bytes instead of failing, so
    // text_from, using the same handler, restores the same text.
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str text_from(std::string_view text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

std::string str_of_bytes(std::string_view raw) {
    // surrogateescape turns each non-UTF-8 byte, e.g. 0xff, into the lone surrogate U+DCFF, which
    // str_of then encodes with surrogatepass.
    PyObject* decoded = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return str_of(py::reinterpret_steal<py::str>(decoded));
}

py::str bounded_text(py::handle text, Py_ssize_t limit) {
    py::str whole(text);
    const auto length = static_cast<Py_ssize_t>(py::len(whole));
    if (length <= limit) return whole;
    // Example: a 5000-character text with limit 1000 becomes its first 1000 characters and a note
    // naming 5000, so the result exceeds limit by the note's length.
    py::str head = whole[py::slice(0, limit, 1)];
    return py::str("{}... (cut; the message has {} characters)").format(head, length);
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

// PyErr_GetHandledException gives a new reference, held in previous_; PyErr_SetHandledException
// does not take it over, so the destructor drops it after restoring.
HandledScope::HandledScope(py::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

HandledScope::~HandledScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str reason_of(py::handle exc) {
    PyObject* text = PyObject_Str(exc.ptr());
    if (text != nullptr) {
        py::str shown = py::reinterpret_steal<py::str>(text);
        // An empty text, as str(MemoryError()) gives, falls through to the class name.
        if (PyUnicode_GET_LENGTH(text) > 0) return shown;
    } else if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        // A failure of __str__ that is not an ordinary Exception, such as a KeyboardInterrupt,
        // propagates instead of being replaced by the class name.
        throw py::error_already_set();
    } else {
        // A text that cannot be made (a failing __str__, no memory left)
        // names the exception by its class all the same.
        PyErr_Clear();
    }
    // PyType_GetName gives the class's short name, e.g. "MemoryError", without its module.
    PyObject* name = PyType_GetName(Py_TYPE(exc.ptr()));
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

bool matches_any(const py::error_already_set& e, std::initializer_list<py::handle> types) {
    for (py::handle type : types) {
        if (e.matches(type)) return true;
    }
    return false;
}

void raise(py::handle exc_type, const std::string& msg) {
    // The message may carry text taken from the user (paths, device names)
    // with undecodable bytes kept by str_of; decode it the same way.
    py::str text = text_from(msg);
    PyErr_SetObject(exc_type.ptr(), text.ptr());
    throw py::error_already_set();
}

void raise_obj(py::handle exc) {
    // An instance is raised with its own type; a class is raised with no value, which Python
    // instantiates when the error is normalized.
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw py::error_already_set();
}

void raise_from(py::handle exc, py::handle cause) {
    py::object inst = py::reinterpret_borrow<py::object>(exc);
    // A class is called with no arguments first, since a cause can only be attached to an
    // instance.
    if (!PyExceptionInstance_Check(inst.ptr())) inst = inst();
    if (cause.is_none()) {
        // None clears __cause__ and sets __suppress_context__, as `raise exc from None` does.
        PyException_SetCause(inst.ptr(), nullptr);
        inst.attr("__suppress_context__") = true;
    } else {
        // PyException_SetCause takes over the reference, hence release() of a new one; it also
        // sets __suppress_context__.
        PyException_SetCause(inst.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    raise_obj(inst);
}

void raise_in_context(py::handle exc, py::handle context) {
    py::object inst = py::reinterpret_borrow<py::object>(exc);
    if (!PyExceptionInstance_Check(inst.ptr())) inst = inst();
    // An exception is never made its own context; a None context leaves the instance's context
    // unchanged.
    if (!context.is_none() && context.ptr() != inst.ptr()) {
        PyException_SetContext(inst.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    }
    raise_obj(inst);
}

ClassBuilder::ClassBuilder(py::module_ m, const std::string& name, py::tuple bases, const std::string& doc,
                           const std::string& qualname, bool store_on_module) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(qualname.empty() ? name : qualname);
    if (!doc.empty()) ns["__doc__"] = py::str(doc);
    // With no bases the class derives from object, which also gives bases[0] below an element to
    // read.
    if (bases.empty()) bases = py::make_tuple(builtin("object"));
    // type(bases[0]) honours a metaclass of the base (e.g. ABCMeta).
    py::object meta = builtin("type")(bases[0]);
    cls_ = meta(py::str(name), bases, ns);
    if (store_on_module) py::setattr(m, name.c_str(), cls_);
}

// Only the method's internal function name changes; def still sets the attribute under the public
// name, so Python finds __init__ as usual.
const char* ClassBuilder::internal_name(const char* name) {
    std::string_view n(name);
    if (n == "__init__") return "_init";
    if (n == "__setstate__") return "_setstate";
    return name;
}

ClassBuilder::ClassBuilder(py::object existing) : cls_(std::move(existing)) {}

ClassBuilder& ClassBuilder::set_property(const char* name, py::handle getter, py::handle setter, const char* doc) {
    // A null doc passes None, letting property take its docstring from the getter.
    py::object doc_text = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    py::setattr(cls_, name, builtin("property")(getter, setter, py::none(), doc_text));
    return *this;
}

ClassBuilder& ClassBuilder::order(std::span<const char* const> names) {
    reorder_members(cls_, names);
    return *this;
}

// Re-binding a name moves it to the end of its namespace; done in order, the
// names end up in that order.
void reorder_members(py::handle owner, std::span<const char* const> names) {
    // Only the owner's own namespace is checked, so a name inherited from a base raises instead of
    // being copied down.
    py::object own = owner.attr("__dict__");
    for (const char* name : names) {
        if (!own.contains(name)) {
            raise(PyExc_AttributeError,
                  std::string("cannot order '") + name + "': it is not defined on " + str_of(owner.attr("__name__")));
        }
        py::object value = own[name];
        // Deleting before setting is what moves the name to the end; assigning over an existing
        // key would keep its place in the dict.
        py::delattr(owner, name);
        py::setattr(owner, name, value);
    }
}

}  // namespace bremlo
