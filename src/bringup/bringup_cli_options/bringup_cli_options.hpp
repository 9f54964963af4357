// Shared declarations of the bringup_cli_options module: the option table
// of a bring-up worker.
#pragma once

#include "module_context.hpp"

namespace bremlo::bringup_cli_options {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.bringup.bringup_cli_options"};

// populate_base_bringup_parser (table.cpp).
void register_table(py::module_& m);

}  // namespace bremlo::bringup_cli_options
