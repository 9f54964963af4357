/*
 * Builds the standalone module with a logger named after it, the imported report server, client
 * and explorer classes, and the PurvaneReporter class with its members.
 */
#include "standalone.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    {"bremlo.reporter", "ReportServer", "ReportServer"},
    {"bremlo.reporter", "ReportClient", "ReportClient"},
    {"bremlo.reporter", "Explorer", "Explorer"},
};

}  // namespace

BREMLO_MODULE(standalone, m) {
    auto init = begin_module(m);
    m.attr("logger") = get_logger(standalone::kModule.name());
    bind_from_imports(m, kImports);
    ClassBuilder reporter(m, "PurvaneReporter");
    standalone::register_run_reporter(m, reporter);
}
