// Shared declarations of the markup module: PurvaneMarkupProcessor, which
// resolves %{testbed...} references in clean YAML files against the testbed.
#pragma once

#include "module_context.hpp"

namespace bremlo::markup {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.clean.loader.markup"};

// The two members of PurvaneMarkupProcessor (processor.cpp).
void register_processor(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::markup
