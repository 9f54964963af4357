// The device clean worker: a forked process per device, and the steps
// object it hands to cleaners.
#pragma once

#include "attrs.hpp"
#include "module_context.hpp"

namespace bremlo::worker {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.purvane.worker"};

// The members of PurvaneSteps (steps.cpp) and PurvaneWorker (worker.cpp).
void register_steps(py::module_& m, ClassBuilder& cls);
void register_worker(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::worker
