// The run reporter: report server and client for one clean run.
#pragma once

#include "interop.hpp"

namespace bremlo::standalone {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.purvane.reporter.standalone";

void register_run_reporter(py::module_& m);

}  // namespace bremlo::standalone
