// The device clean worker: a forked process per device, and the steps
// object it hands to cleaners.
#pragma once

#include "attrs.hpp"
#include "interop.hpp"

namespace bremlo::worker {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.purvane.worker";

// A module global, read at call time so that tests and users can replace it.
inline py::object global(const char* name) { return module_attr(kModule, name); }

void register_steps(py::module_& m);
void register_worker(py::module_& m);

}  // namespace bremlo::worker
