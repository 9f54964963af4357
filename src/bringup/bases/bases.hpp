// Shared declarations of the bases module: BringUpBase and
// BringUpWorkerBase, the base of every topology orchestrator.
#pragma once

#include "interop.hpp"

namespace bremlo::bases {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.bringup.bases";

// A module global of bases, read at call time so tests and users can
// replace it (logger, constants, imported framework names).
inline py::object global(const char* name) { return module_attr(kModule, name); }

// logger.<level>(text) on the module's own logger.
template <typename... Args>
void log_at(const char* level, Args&&... args) {
    global("logger").attr(level)(std::forward<Args>(args)...);
}

// "template".format(args...), so values print exactly as Python prints them.
template <typename... Args>
py::str format(const char* tmpl, Args&&... args) {
    return py::str(tmpl).attr("format")(std::forward<Args>(args)...);
}

// Module globals: __all__, imported framework names, loggers, constants
// (globals.cpp).
void register_module_globals(py::module_& m);

// BringUpBase: context-manager front and log-level derivation (base.cpp).
py::object register_base(py::module_& m);

// BringUpWorkerBase construction and _set_log_level (worker.cpp).
void register_worker_construction(py::module_& m, ClassBuilder& worker);

// Puts the worker's operations in their documented class-body order, once
// every topic file has attached its own (worker.cpp).
void order_worker_operations(py::object worker_cls);

// Manager controls and help collection (controls.cpp).
void register_controls(py::module_& m, ClassBuilder& worker);

// Launch, teardown, stored exceptions and the two coroutines (launch.cpp).
void register_lifecycle(py::module_& m, ClassBuilder& worker);

// Post-launch testbed processing of BringUpWorkerBase: interface alias
// binding, interface cross reference, enhanced logical testbed, testbed
// merge, readiness clean, final testbed file, device classification
// (testbed.cpp).
void register_testbed_processing(py::module_& m, py::object worker_cls);

}  // namespace bremlo::bases
