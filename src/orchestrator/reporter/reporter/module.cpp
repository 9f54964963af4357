#include "reporter.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(reporter, m) {
    py::options options;
    options.disable_function_signatures();
    m.attr("BaseSectionReporter") = module_attr("bremlo.trialux.reporter.base", "BaseSectionReporter");
    m.attr("SectionReporter") = module_attr("bremlo.trialux.reporter.trireport", "SectionReporter");
    device_reporter::register_device_reporter(m);
}
