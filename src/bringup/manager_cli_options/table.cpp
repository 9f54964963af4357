/*
 * Defines populate_bringup_manager_parser, which adds three options with suppressed help to a
 * given argparse parser. It reads argparse and force_lower_str from the module's globals at call
 * time.
 */
#include "manager_cli_options.hpp"

namespace bremlo::manager_cli_options {

namespace {

py::object suppress() { return kModule.global("argparse").attr("SUPPRESS"); }

py::list log_levels() { return text_list({"debug", "info", "warning", "error", "critical"}); }

// The manager accepts these alongside the clean tool's own options, under
// the same groups and destinations, but never lists them.
void populate(py::object parser) {
    using py::arg;
    py::object clean = parser.attr("add_argument_group")("Clean");
    // With nargs '+', one or more files are gathered into a list under clean_files. A repeated
    // -clean_file replaces the earlier list instead of extending it.
    clean.attr("add_argument")("-clean_file", arg("dest") = "clean_files", arg("nargs") = "+", arg("metavar") = "FILE",
                               arg("help") = suppress());

    parser.attr("add_argument")("-bringup_log_level", arg("type") = kModule.global("force_lower_str"),
                                arg("choices") = log_levels(), arg("help") = suppress());

    py::object selection = parser.attr("add_argument_group")("Bringup Orchestrator selection");
    // The last value given wins, and the value is None when the option is absent.
    selection.attr("add_argument")("-orchestrator", arg("action") = "store", arg("type") = builtin("str"),
                                   arg("help") = suppress());
}

}  // namespace

void register_table(py::module_& m) {
    m.def("populate_bringup_manager_parser", &populate, " Add bringup manager options to a parser. ",
          py::arg("parser"));
}

}  // namespace bremlo::manager_cli_options
