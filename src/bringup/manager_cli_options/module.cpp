#include "manager_cli_options.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(manager_cli_options, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = " A CLI parser for BringUp ";
    m.attr("argparse") = import("argparse");
    m.attr("force_lower_str") = module_attr("bremlo.utils.strings", "force_lower_str");
    m.attr("__purvane_infra__") = true;
    m.attr("__all__") = text_list({"populate_bringup_manager_parser"});
    manager_cli_options::register_table(m);
}
