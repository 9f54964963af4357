#include "bringup_cli_options.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(bringup_cli_options, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = " A CLI parser for BringUpWorkerBase ";
    m.attr("ast") = import("ast");
    m.attr("argparse") = import("argparse");
    m.attr("force_lower_str") = module_attr("bremlo.utils.strings", "force_lower_str");
    m.attr("help_suppress_purvane") = module_attr("bremlo.clean.utils", "help_suppress_purvane");
    m.attr("__all__") = text_list({"populate_base_bringup_parser"});
    bringup_cli_options::register_table(m);
}
