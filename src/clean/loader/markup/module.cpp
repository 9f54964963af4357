#include "markup.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(markup, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = " Markup processing for clean YAML files. ";
    // Framework names the processor works with; module globals so that they
    // can be replaced.  A missing one fails the import.
    m.attr("utils") = import("bremlo.utils.utils");
    m.attr("TestbedMarkupProcessor") = module_attr("bremlo.topology.loader.markup", "TestbedMarkupProcessor");
    m.attr("MarkupError") = module_attr("bremlo.utils.yaml.exceptions", "MarkupError");
    markup::register_processor(m);
}
