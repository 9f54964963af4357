/*
 * Defines populate_base_bringup_parser, which adds the bring-up worker's options to an argparse
 * parser passed in from Python. The options go either at top level or under three named groups.
 * Several take argparse.SUPPRESS as their help, so they still parse but are never listed. The
 * helpers look up argparse, ast, force_lower_str and help_suppress_purvane among the module's
 * globals each time they run, so the module's imports must be bound before the function is called.
 */
#include "bringup_cli_options.hpp"

namespace bremlo::bringup_cli_options {

namespace {

constexpr const char* kLogLevelHelp = "Logging level for the bringup module.";
constexpr const char* kLogicalTestbedHelp =
    "User-specified testbed configuration that may contain actual static device configuration and logical "
    "device constraints.  Logical devices are placeholders for actual devices.  ";
constexpr const char* kOutputFileHelp =
    "The name of the synthesized bremlo testbed YAML file that is created after a topology has been launched.";
constexpr const char* kTopologyNameHelp = "Optional topology name.";

py::object suppress() { return kModule.global("argparse").attr("SUPPRESS"); }

// These are the allowed -bringup_log_level values. argparse applies force_lower_str before it
// checks the choices, so an entry such as INFO passes as info.
py::list log_levels() { return text_list({"debug", "info", "warning", "error", "critical"}); }

void populate(py::object parser) {
    using py::arg;
    // A single-dash -help with store_true parses into a help attribute, and its suppressed help
    // keeps it out of the listing.
    parser.attr("add_argument")("-help", arg("action") = "store_true", arg("help") = suppress());

    py::object logging = parser.attr("add_argument_group")("Bringup Logging options");
    // Whether these two show in the help depends on the running tool; the
    // framework decides when the table is built.
    py::object level_help = kModule.global("help_suppress_purvane")(kLogLevelHelp);
    logging.attr("add_argument")("-bringup_log_level", arg("type") = kModule.global("force_lower_str"),
                                 arg("choices") = log_levels(), arg("help") = level_help);

    py::object integration = parser.attr("add_argument_group")("Bringup bremlo Integration options");
    integration.attr("add_argument")("-testbed_file", arg("metavar") = "FILE", arg("help") = suppress());
    integration.attr("add_argument")("-logical_testbed_file", arg("metavar") = "FILE",
                                     arg("help") = kLogicalTestbedHelp);
    integration.attr("add_argument")("-tb_yaml_output_file_name", arg("metavar") = "FILE",
                                     arg("help") = kOutputFileHelp);
    py::object name_help = kModule.global("help_suppress_purvane")(kTopologyNameHelp);
    integration.attr("add_argument")("-topology_name", arg("help") = name_help);

    // With store_const and const true, the value is None when the flag is absent, not False.
    parser.attr("add_argument")("-skip_teardown", arg("action") = "store_const", arg("const") = true,
                                arg("help") = suppress());

    py::object unit_test = parser.attr("add_argument_group")("Bringup bremlo Unit Test Enablement options");
    // ast.literal_eval as the type turns the text into a Python value, so -interactive True gives
    // the boolean True.
    unit_test.attr("add_argument")("-interactive", arg("type") = kModule.global("ast").attr("literal_eval"),
                                   arg("help") = suppress());
}

}  // namespace

void register_table(py::module_& m) {
    m.def("populate_base_bringup_parser", &populate, " Add bringup options to a parser. ", py::arg("parser"));
}

}  // namespace bremlo::bringup_cli_options
