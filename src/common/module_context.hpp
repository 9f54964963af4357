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
//   PYBIND11_MODULE(markup, m) {
//       auto init = begin_module(m, " Markup processing for clean YAML files. ");
[[nodiscard]] inline ModuleInit begin_module(py::module_& m, const char* doc = nullptr) { return ModuleInit(m, doc); }

}  // namespace bremlo
