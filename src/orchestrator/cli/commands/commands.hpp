// The framework tool's `clean` subcommand.
#pragma once

#include "module_context.hpp"

namespace bremlo::commands {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.purvane.cli.commands"};

// The members of RunPurvane (run_purvane.cpp).
void register_run_purvane(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::commands
