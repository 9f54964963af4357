// Shared declarations of the bases module: BringUpBase and
// BringUpWorkerBase, the base of every topology orchestrator.
#pragma once

#include "module_context.hpp"
#include "paths.hpp"

namespace bremlo::bases {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.bringup.bases"};

// Module globals: __all__, imported framework names, loggers, constants
// (globals.cpp).
void register_module_globals(py::module_& m);

// BringUpBase: context-manager front and log-level derivation (base.cpp).
void register_base(py::module_& m, ClassBuilder& base);

// BringUpWorkerBase construction and _set_log_level (worker.cpp).
void register_worker_construction(py::module_& m, ClassBuilder& worker);

// A path of the worker's keywords or options is taken from the folder where
// the run started (`_start_dir`, kept at construction; start_path in
// paths.hpp), so that an orchestrator may change folder freely.

// Manager controls and help collection (controls.cpp).
void register_controls(py::module_& m, ClassBuilder& worker);

// Launch, teardown, stored exceptions and the two coroutines (launch.cpp).
void register_lifecycle(py::module_& m, ClassBuilder& worker);

// Post-launch testbed processing of BringUpWorkerBase: interface alias
// binding, interface cross reference, enhanced logical testbed, testbed
// merge, readiness clean, final testbed file, device classification
// (testbed.cpp).
void register_testbed_processing(py::module_& m, ClassBuilder& worker);

}  // namespace bremlo::bases
