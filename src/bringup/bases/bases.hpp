// Shared declarations of the bases module: BringUpBase and
// BringUpWorkerBase, the base of every topology orchestrator.
#pragma once

#include "interop.hpp"

namespace bremlo::bases {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.bringup.bases";

// Post-launch testbed processing of BringUpWorkerBase: interface alias
// binding, interface cross reference, enhanced logical testbed, testbed
// merge, readiness clean, final testbed file, device classification
// (testbed.cpp).
void register_testbed_processing(py::module_& m, py::object worker_cls);

}  // namespace bremlo::bases
