// Shared declarations of the markup module: PurvaneMarkupProcessor, which
// resolves %{testbed...} references in clean YAML files against the testbed.
#pragma once

#include "interop.hpp"

namespace bremlo::markup {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.clean.loader.markup";

// PurvaneMarkupProcessor and its two members (processor.cpp).
void register_processor(py::module_& m);

}  // namespace bremlo::markup
