/*
 * Builds the Python module bremlo.bringup.bringup_cli_options. It sets the module docstring, binds
 * the listed imports as module globals and exports only populate_base_bringup_parser, which
 * table.cpp defines.
 */
#include "bringup_cli_options.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    import_as("ast"),
    import_as("argparse"),
    {"bremlo.utils.strings", "force_lower_str", "force_lower_str"},
    {"bremlo.clean.utils", "help_suppress_purvane", "help_suppress_purvane"},
};

}  // namespace

BREMLO_MODULE(bringup_cli_options, m) {
    auto init = begin_module(m, " A CLI parser for BringUpWorkerBase ");
    bind_from_imports(m, kImports);
    m.attr("__all__") = text_list({"populate_base_bringup_parser"});
    bringup_cli_options::register_table(m);
}
