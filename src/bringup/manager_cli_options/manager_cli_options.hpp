// Shared declarations of the manager_cli_options module: the option table
// of the bring-up manager.
#pragma once

#include "module_context.hpp"

namespace bremlo::manager_cli_options {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.bringup.manager_cli_options"};

// populate_bringup_manager_parser (table.cpp).
void register_table(py::module_& m);

}  // namespace bremlo::manager_cli_options
