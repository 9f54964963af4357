/*
 * Builds the reporter module by importing the base and section reporter classes into it, then
 * defining PurvaneDeviceReporter on BaseSectionReporter and adding its members.
 */
#include "reporter.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    {"bremlo.trialux.reporter.base", "BaseSectionReporter", "BaseSectionReporter"},
    {"bremlo.trialux.reporter.trireport", "SectionReporter", "SectionReporter"},
};

}  // namespace

BREMLO_MODULE(reporter, m) {
    auto init = begin_module(m);
    bind_from_imports(m, kImports);
    ClassBuilder device_reporter(m, "PurvaneDeviceReporter", py::make_tuple(m.attr("BaseSectionReporter")));
    device_reporter::register_device_reporter(m, device_reporter);
}
