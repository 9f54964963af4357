/*
 * Builds the commands module: binds the imported names, then creates RunPurvane as a subclass of
 * the imported Command, and register_run_purvane adds its members.
 */
#include "commands.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    import_as("sys"),
    {"bremlo.cli.base", "Command", "Command"},
    {"bremlo.purvane", "main", "main"},
    {"bremlo.purvane.purvane_main", "add_parser_arguments", "add_parser_arguments"},
};

}  // namespace

BREMLO_MODULE(commands, m) {
    auto init = begin_module(m);
    bind_from_imports(m, kImports);
    // This reads Command from the module, so it must come after bind_from_imports.
    ClassBuilder run_purvane(m, "RunPurvane", py::make_tuple(m.attr("Command")), "Runs purvane");
    commands::register_run_purvane(m, run_purvane);
}
