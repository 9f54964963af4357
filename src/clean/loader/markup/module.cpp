#include "markup.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

// Framework names the processor works with; module globals so that they can
// be replaced.  A missing one fails the import.
constexpr FromImport kImports[] = {
    import_as("bremlo.utils.utils", "utils"),
    {"bremlo.topology.loader.markup", "TestbedMarkupProcessor", "TestbedMarkupProcessor"},
    {"bremlo.utils.yaml.exceptions", "MarkupError", "MarkupError"},
};

}  // namespace

BREMLO_MODULE(markup, m) {
    auto init = begin_module(m, " Markup processing for clean YAML files. ");
    bind_from_imports(m, kImports);
    ClassBuilder processor(m, "PurvaneMarkupProcessor", py::make_tuple(m.attr("TestbedMarkupProcessor")),
                           " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} ");
    markup::register_processor(m, processor);
}
