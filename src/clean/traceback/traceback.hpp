// Shared declarations of the traceback module: exception reports with a
// caller-filtered stack.
#pragma once

#include "module_context.hpp"

namespace bremlo::traceback {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.clean.traceback"};

// format_exception (format.cpp).
void register_format(py::module_& m);

// _SecretMasker (masker.cpp).
void register_masker(py::module_& m);

}  // namespace bremlo::traceback
