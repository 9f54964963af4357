/*
 * Builds the Python module bremlo.bringup.manager_cli_options, with argparse and force_lower_str
 * as globals, a true __purvane_infra__ flag, and populate_bringup_manager_parser as its only
 * export.
 */
#include "manager_cli_options.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    import_as("argparse"),
    {"bremlo.utils.strings", "force_lower_str", "force_lower_str"},
};

}  // namespace

BREMLO_MODULE(manager_cli_options, m) {
    auto init = begin_module(m, " A CLI parser for BringUp ");
    bind_from_imports(m, kImports);
    m.attr("__purvane_infra__") = true;
    m.attr("__all__") = text_list({"populate_bringup_manager_parser"});
    manager_cli_options::register_table(m);
}
