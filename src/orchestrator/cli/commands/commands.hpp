// The framework tool's `clean` subcommand.
#pragma once

#include "interop.hpp"

namespace bremlo::commands {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.purvane.cli.commands";

// Binds the module's imports and defines RunPurvane (run_purvane.cpp).
void register_run_purvane(py::module_& m);

}  // namespace bremlo::commands
