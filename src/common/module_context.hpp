// What a plug-in module knows about itself: its dotted name, its globals and
// its logger, all read back from the module at call time so that tests and
// users can replace them; and how its init begins.
//
// Each module declares one context in its header
//
//   inline constexpr ModuleContext kModule{"bremlo.clean.traceback"};
//
// and reads everything through it:
//
//   kModule.global("StackSummary")
//   kModule.log("debug", str_format("Loaded {} from {}", name, path));
//   kModule.log("error", "Could not %s: %s", step, exc, "exc_info"_a = info);
#pragma once

#include <utility>

#include "interop.hpp"

namespace bremlo {

class ModuleContext {
   public:
    constexpr explicit ModuleContext(const char* name) : name_(name) {}

    constexpr const char* name() const { return name_; }

    // A module global (imported names, constants, the logger).
    py::object global(const char* attr) const { return module_attr(name_, attr); }

    // The module global `logger`: a replaced logger is the one used.
    py::object logger() const { return global("logger"); }

    // logger.<level>(args...), with logging's own %-arguments and keywords.
    template <typename... Args>
    void log(const char* level, Args&&... args) const {
        logger().attr(level)(std::forward<Args>(args)...);
    }

   private:
    const char* name_;
};

// "template".format(args...), so values read exactly as Python shows them.
template <typename... Args>
py::str str_format(const char* templ, Args&&... args) {
    return py::str(templ).attr("format")(std::forward<Args>(args)...);
}

// Held for the whole of a module's init: the __doc__ of every function
// defined meanwhile is exactly its docstring, without a signature line.
class ModuleInit {
   public:
    explicit ModuleInit(py::module_& m, const char* doc = nullptr) {
        options_.disable_function_signatures();
        if (doc != nullptr) m.doc() = doc;
    }
    ModuleInit(const ModuleInit&) = delete;
    ModuleInit& operator=(const ModuleInit&) = delete;

   private:
    py::options options_;
};

// First line of every module's init:
//
//   BREMLO_MODULE(markup, m) {
//       auto init = begin_module(m, " Markup processing for clean YAML files. ");
[[nodiscard]] inline ModuleInit begin_module(py::module_& m, const char* doc = nullptr) { return ModuleInit(m, doc); }

// Runs a module's init as pybind11 does, but an interrupt or exit request
// that cuts it short (a Ctrl-C as the command starts) goes on as itself,
// rather than as an ImportError that reads as a broken installation.
inline int exec_module(PyObject* module, void (*init)(py::module_&)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            return -1;
        }
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace bremlo

// A plug-in module's PyInit_<name> and the body of its init, as
// PYBIND11_MODULE(name, variable) gives them, with its init run by
// exec_module.
#define BREMLO_MODULE(name, variable)                                                  \
    PYBIND11_MODULE_PYINIT(name, (pybind11::detail::get_num_interpreters_seen() += 1)) \
    static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);           \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                         \
        return ::bremlo::exec_module(pm, &PYBIND11_CONCAT(pybind11_init_, name));      \
    }                                                                                  \
    void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & variable)
