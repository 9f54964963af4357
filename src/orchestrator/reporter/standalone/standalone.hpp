// The run reporter: report server and client for one clean run.
#pragma once

#include "module_context.hpp"

namespace bremlo::standalone {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.purvane.reporter.standalone"};

// The members of PurvaneReporter (run_reporter.cpp).
void register_run_reporter(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::standalone
