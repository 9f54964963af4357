// Interop helpers shared by every bremlo plug-in module.
//
// The plug-ins expose real Python classes: users subclass them, several derive
// from framework classes written in Python, and hooks are looked up on the
// object so that overrides win.  Such classes are built at module load with
// type(name, bases, namespace) and C++ functions attached as methods.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bremlo {

namespace py = pybind11;

// ---------------------------------------------------------------- imports --

// importlib.import_module(name).
py::object import(const char* module);

// A module already imported, from sys.modules: found without the import
// machinery, which a signal handler may not reach (it runs in whatever frame
// it interrupts, maybe one without builtins).  None when not imported.
py::object imported_module(const char* name);

// getattr(sys.modules[module], name), importing the module when needed.
// Read at call time, so tests and users can replace module globals.
py::object module_attr(const char* module, const char* name);

// `from module import name`: the module's attribute, else its submodule of
// that name; ImportError ("cannot import name ...") when it has neither.
py::object from_import(const char* module, const char* name);

// One line of a module's load-time import table:
// `from <module> import <name> as <as>`, or with no name (see import_as)
// `import <module> as <as>`.
struct FromImport {
    const char* module;
    const char* name;
    const char* as;
};

// `import <module> as <as>` (as: the module's own name when not given) as a
// line of an import table.
constexpr FromImport import_as(const char* module, const char* as = nullptr) {
    return {module, nullptr, as != nullptr ? as : module};
}

// Binds every entry of the table on m, in order.  Each is required: a
// missing one stops the module from loading.
void bind_from_imports(py::module_& m, std::span<const FromImport> table);

// Binds the table's entries on m at their first read (the module's
// __getattr__), for imports that most uses of the module never need; once
// bound each is a plain attribute to replace.  The table must outlive m.
void bind_lazy_imports(py::module_& m, std::span<const FromImport> table);

// A name from builtins (e.g. "super", "isinstance", "property").
py::object builtin(const char* name);

// logging.getLogger(name).  A module's own logger is its `logger` global,
// read through its ModuleContext (module_context.hpp).
py::object get_logger(const char* name);

// --------------------------------------------------------------- objects --

// super(cls, self).
py::object super_(py::handle cls, py::handle self);

// isinstance(obj, cls) through the interpreter (honours __instancecheck__).
bool isinstance_of(py::handle obj, py::handle cls);

// Python truth value; propagates exceptions from __bool__.
bool truthy(py::handle obj);

// str(obj) as std::string (UTF-8).  Lone surrogates, which stand for the
// undecodable bytes of a path, an argument or an environment value, are kept
// (encoded as such) instead of failing the conversion; text_from turns the
// result back into the same text.
std::string str_of(py::handle obj);

// A Python text from UTF-8 made by str_of (lone surrogates included).
py::str text_from(std::string_view text);

// Bytes from the system (a command line, an environment value) in str_of's
// form: bytes that are not UTF-8 stand as lone surrogates, as Python decodes
// them (surrogateescape), and are written escaped like any such text.
std::string str_of_bytes(std::string_view raw);

// Text of at most `limit` characters and a note: a longer one (a user's
// message may be of any length) is cut there, and the note gives its length.
py::str bounded_text(py::handle text, Py_ssize_t limit);

// A new Python list of the given texts (an __all__, option choices).
py::list text_list(std::initializer_list<const char*> items);

// ------------------------------------------------------------ exceptions --

// True for an ordinary exception (an Exception subclass).  Keyboard
// interrupts, exit requests and generator exits are not ordinary.
bool is_ordinary(const py::error_already_set& e);

// True when the exception is an instance of any of the given classes, as
// `except (A, B):` would catch it.
bool matches_any(const py::error_already_set& e, std::initializer_list<py::handle> types);

// The text of exception `exc` as a reason in the log: str(exc), or the name
// of its class where that text is empty (a bare MemoryError) or cannot be
// had, so that no reason reads as nothing.
py::str reason_of(py::handle exc);

// Raise exc_type(msg).
[[noreturn]] void raise(py::handle exc_type, const std::string& msg);

// Raise an exception instance (or class) as it is.
[[noreturn]] void raise_obj(py::handle exc);

// raise exc from cause (cause may be None to suppress the context).
[[noreturn]] void raise_from(py::handle exc, py::handle cause);

// Raise exc with __context__ set to context, as a raise inside an except
// block would.  C++ catch blocks do not set the handled exception, so the
// context must be given explicitly.
[[noreturn]] void raise_in_context(py::handle exc, py::handle context);

// Makes `exc` the exception being handled while the scope lives, the way an
// except block does: Python code called meanwhile sees it (format_exc,
// implicit __context__ of anything raised).  The previous one comes back.
class HandledScope {
   public:
    explicit HandledScope(py::handle exc);
    ~HandledScope();
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

   private:
    PyObject* previous_;
};

// Run body; if it raises an ordinary exception, call on_error with it (the
// exception object).  Interrupts and exit requests propagate untouched.
// A body that returns a value gives it back; on_error then gives the value
// to use instead:
//
//   py::object name = guard_ordinary([&] { return lookup(); },
//                                    [](py::object) { return py::none(); });
template <typename Body, typename OnError>
auto guard_ordinary(Body&& body, OnError&& on_error) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object value = e.value();
        if constexpr (std::is_void_v<decltype(body())>) {
            on_error(value);
        } else {
            return on_error(value);
        }
    }
}

// --------------------------------------------------------------- classes --

// Builds a Python class at module load and attaches C++ members.
//
//   ClassBuilder c(m, "PurvaneWorker", py::make_tuple(base), "doc");
//   c.def("run", [](py::object self) { ... });
//   c.def("__init__", [](py::object self, py::args a, py::kwargs kw) {...});
//   c.def_static("helper", [](py::object x) {...});
//   c.def_classmethod("make", [](py::object cls, py::args a) {...});
//   c.def_property("name", getter, setter);
//   c.attr("CONSTANT", py::int_(3));
//
// The class is stored on the module under its name as soon as it is made,
// with __module__ the module's name and __qualname__ the class name (or the
// given qualname for nested classes).
//
// A module whose class is spread over topic files makes the class in its
// module.cpp and hands it to each topic's
// `void register_<topic>(py::module_& m, ClassBuilder& cls)`; a topic of
// module functions alone is `void register_<topic>(py::module_& m)`.  Once
// every topic is attached, cls.order(names) lays out the class body.
//
// Modules call begin_module() (module_context.hpp) first thing in their
// init, so that __doc__ of every function is exactly its docstring.
class ClassBuilder {
   public:
    ClassBuilder(py::module_ m, const std::string& name, py::tuple bases = py::tuple(),
                 const std::string& doc = std::string(), const std::string& qualname = std::string(),
                 bool store_on_module = true);

    // Wrap an existing Python class to attach more members to it (used when
    // a module's class is split over several source files).
    explicit ClassBuilder(py::object existing);

    py::object cls() const { return cls_; }
    operator py::object() const { return cls_; }

    // f's first parameter receives self.  "__init__" and "__setstate__" get
    // another internal function name: pybind11 treats functions of those
    // names as constructors of its own types and would skip them here.
    template <typename Func, typename... Extra>
    ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function cf(std::forward<Func>(f), py::name(internal_name(name)), py::is_method(cls_), extra...);
        py::setattr(cls_, name, cf);
        return *this;
    }

    template <typename Func, typename... Extra>
    ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function cf(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, builtin("staticmethod")(cf));
        return *this;
    }

    // f's first parameter receives the class.
    template <typename Func, typename... Extra>
    ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function cf(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, builtin("classmethod")(cf));
        return *this;
    }

    // getter(self) -> object; setter(self, value).  Pass nullptr for a
    // read-only property.  The docstring is the property's and its
    // getter's, as with @property in Python; the setter may have its own.
    template <typename Getter>
    ClassBuilder& def_property(const char* name, Getter&& getter, std::nullptr_t = nullptr, const char* doc = nullptr) {
        py::cpp_function g(std::forward<Getter>(getter), py::name(name), py::doc(doc));
        return set_property(name, g, py::none(), doc);
    }

    template <typename Getter, typename Setter>
    ClassBuilder& def_property(const char* name, Getter&& getter, Setter&& setter, const char* doc = nullptr,
                               const char* setter_doc = nullptr) {
        py::cpp_function g(std::forward<Getter>(getter), py::name(name), py::doc(doc));
        py::cpp_function s(std::forward<Setter>(setter), py::name(name), py::doc(setter_doc));
        return set_property(name, g, s, doc);
    }

    ClassBuilder& attr(const char* name, py::handle value) {
        py::setattr(cls_, name, value);
        return *this;
    }

    // Lays out the class body (vars(), help()) in the order of `names`,
    // whatever order the topic files attached them in; see reorder_members.
    ClassBuilder& order(std::span<const char* const> names);

   private:
    ClassBuilder& set_property(const char* name, py::handle getter, py::handle setter, const char* doc);
    static const char* internal_name(const char* name);
    py::object cls_;
};

// Re-binds the named members of a class or module in the given order, after
// the members not named.  Every name must be defined: a missing one fails
// the module's load (AttributeError) rather than leaving the order short.
void reorder_members(py::handle owner, std::span<const char* const> names);

}  // namespace bremlo
