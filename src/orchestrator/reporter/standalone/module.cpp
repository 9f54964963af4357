#include "standalone.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(standalone, m) {
    py::options options;
    options.disable_function_signatures();
    m.attr("logger") = get_logger(standalone::kModule);
    for (const char* name : {"ReportServer", "ReportClient", "Explorer"}) {
        m.attr(name) = module_attr("bremlo.reporter", name);
    }
    standalone::register_run_reporter(m);
}
