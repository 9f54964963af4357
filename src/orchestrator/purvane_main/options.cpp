// The orchestrator's command-line options, its two parsers and the merged
// help (the local parser's and the bring-up manager's usage and help shown
// under the main parser's).
#include <optional>

#include "purvane_main.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

// How add_option spells the argparse action: Default passes none, so argparse stores the value;
// StoreTrue, Append and Store pass their argparse names; JoinNargs passes the JoinNargsAction
// class.
enum class Action { Default, StoreTrue, Append, Store, JoinNargs };
// The default add_option passes. NotPassed leaves argparse's own default, RuninfoDir and
// ArchiveDir take the paths add_parser_arguments computes, and the others take the constants
// default_of returns.
enum class Default { NotPassed, None, False, Colon, Localhost, Empty, RuninfoDir, ArchiveDir };
// Text shows the row's help and Hidden suppresses it. Orchestrator shows it except when the
// program name ends in "bringup".
enum class Help { Text, Hidden, Orchestrator };

// One row of kOptions, which add_option turns into a single add_argument call on its group.
struct Option {
    int group;          // index into kGroups
    const char* words;  // legacy words, joined by underscores
    const char* dest;   // nullptr: the parser derives it from the flag
    Action action;
    bool str_type;
    const char* nargs;    // nullptr: not passed
    const char* metavar;  // nullptr: not passed
    Default dflt;
    // True: the row is added only when add_parser_arguments is called for the command line. False:
    // it is added for every caller.
    bool commandline_only;
    Help help_kind;
    const char* help;
};

// A plain enum, so its values index kGroups and the groups array of add_parser_arguments;
// GroupCount sizes both and must stay last.
enum Group { Testbed, Clean, Logging, Notification, Orchestrator, Debugging, Zandery, Watchdeck, GroupCount };

constexpr const char* kGroups[GroupCount] = {
    "Testbed",
    "Clean",
    "Logging",
    "Notification options",
    "Bringup Orchestrator selection",
    "Debugging",
    "Zandery Integration",
    "Watchdeck",
};

constexpr const char* kOrchestratorHelp =
    "The specified orchestrator is imported and used to launch and tear down the requested topology.";

// clang-format off
constexpr Option kOptions[] = {
    {Testbed, "testbed_file", "testbed_file", Action::Default, true, nullptr, "FILE", Default::NotPassed, true, Help::Text,
     "Testbed YAML file."},
    {Clean, "clean_file", "clean_files", Action::Default, false, "+", "FILE", Default::NotPassed, true, Help::Text,
     "YAML File containing clean/bringup\nconfiguration details. Multiple files can be specified by separating with spaces"},
    {Clean, "clean_devices", nullptr, Action::Default, true, "*", "DEVICE", Default::NotPassed, true, Help::Text,
     "Specify list of devices to clean, separated by spaces.  To clean groups of devices sequentially, "
     "specify as \"[[dev1, dev2], dev3]\"."},
    {Clean, "clean_image", "device_image_deprecated", Action::Append, true, "+", "", Default::None, true, Help::Hidden, nullptr},
    {Clean, "clean_platform", "os_image_deprecated", Action::Append, true, "+", "", Default::None, true, Help::Hidden, nullptr},
    {Clean, "clean_separator", "clean_separator", Action::Default, true, nullptr, "", Default::Colon, true, Help::Hidden, nullptr},
    {Clean, "clean_device_image", "device_image", Action::Append, true, "+", "", Default::None, true, Help::Text,
     "list of clean images per device in format device:/path/to/image.bin"},
    {Clean, "clean_os_image", "os_image", Action::Append, true, "+", "", Default::None, true, Help::Text,
     "list of clean images per OS in format os:/path/to/image.bin"},
    {Clean, "clean_group_image", "group_image", Action::Append, true, "+", "", Default::None, true, Help::Text,
     "list of clean images per group in format group:/path/to/image.bin"},
    {Clean, "clean_platform_image", "platform_image", Action::Append, true, "+", "", Default::None, true, Help::Text,
     "list of clean images per platform in format platform:/path/to/image.bin"},
    {Clean, "clean_image_json", "image_set", Action::Append, true, "+", "", Default::None, true, Help::Text,
     "dictionary of clean images in JSON string"},
    {Logging, "loglevel", nullptr, Action::Default, true, nullptr, nullptr, Default::NotPassed, false, Help::Text,
     "purvane logging level. eg: -loglevel='INFO'"},
    {Logging, "no_logdir", nullptr, Action::StoreTrue, false, nullptr, nullptr, Default::False, false, Help::Hidden, nullptr},
    {Logging, "no_upload", nullptr, Action::StoreTrue, false, nullptr, nullptr, Default::False, false, Help::Text,
     "Disable uploading log to Quilmo."},
    {Logging, "runinfo_dir", "runinfo_dir", Action::Default, false, nullptr, "DIR", Default::RuninfoDir, true, Help::Text,
     "specify alternate runinfo directory"},
    {Logging, "archive_dir", "archive_dir", Action::Default, false, nullptr, "DIR", Default::ArchiveDir, true, Help::Text,
     "specify alternate archive directory"},
    {Logging, "no_archive_subdir", "no_archive_subdir", Action::StoreTrue, false, nullptr, nullptr, Default::False, true,
     Help::Text, "disable archive subdirectory creation"},
    {Logging, "logdir", nullptr, Action::Default, false, nullptr, "DIR", Default::None, true, Help::Hidden, nullptr},
    {Notification, "no_mail", nullptr, Action::StoreTrue, false, nullptr, nullptr, Default::False, false, Help::Text,
     "Disable sending email on abort."},
    {Orchestrator, "orchestrator", nullptr, Action::Store, true, nullptr, "CLASS_NAME", Default::None, false,
     Help::Orchestrator, kOrchestratorHelp},
    {Debugging, "debug", nullptr, Action::StoreTrue, false, nullptr, nullptr, Default::None, false, Help::Text,
     "Run purvane in debugging mode\n(synchronous clean, pdb on error)"},
    {Zandery, "submitter", nullptr, Action::Default, true, nullptr, nullptr, Default::NotPassed, false, Help::Hidden, nullptr},
    {Zandery, "related_id", nullptr, Action::Default, true, nullptr, nullptr, Default::NotPassed, false, Help::Hidden, nullptr},
    {Zandery, "result_id", nullptr, Action::Default, true, nullptr, nullptr, Default::NotPassed, false, Help::Hidden, nullptr},
    {Zandery, "result_postback_url", nullptr, Action::Default, true, nullptr, nullptr, Default::NotPassed, false,
     Help::Hidden, nullptr},
    {Zandery, "result_postback_token", nullptr, Action::JoinNargs, true, "+", nullptr, Default::NotPassed, false,
     Help::Hidden, nullptr},
    {Watchdeck, "watchdeck", nullptr, Action::StoreTrue, false, nullptr, nullptr, Default::NotPassed, false, Help::Text,
     "Starts a watchdeck server in a separate process"},
    {Watchdeck, "watchdeck_host", "watchdeck_host", Action::Default, true, nullptr, "HOST", Default::Localhost, false,
     Help::Text, "Specify host for watchdeck server. Default is localhost"},
    {Watchdeck, "watchdeck_port", "watchdeck_port", Action::Default, true, nullptr, "PORT", Default::Empty, false,
     Help::Text, "Specify port for watchdeck server. "},
    {Watchdeck, "watchdeck_callback_url", "watchdeck_callback_url", Action::Default, true, nullptr, nullptr,
     Default::NotPassed, false, Help::Text, "Specify zandery callback url for jenkins run."},
    {Watchdeck, "watchdeck_callback_token", "watchdeck_callback_token", Action::JoinNargs, true, "+", nullptr,
     Default::NotPassed, false, Help::Text, "Specify zandery token for jenkins run."},
};
// clang-format on

std::string flag_of(std::string_view words, bool legacy) {
    // Legacy keeps one dash and the underscores ("-clean_file"); otherwise two dashes with hyphens
    // ("--clean-file"). For a row with no dest, argparse derives the same dest, clean_file, from
    // either spelling.
    if (legacy) return "-" + std::string(words);
    std::string flag = "--" + std::string(words);
    for (auto& c : flag) {
        if (c == '_') c = '-';
    }
    return flag;
}

// A program whose name ends in "bringup" keeps the orchestrator option out
// of its help: there the orchestrator comes from the bring-up tool itself.
bool program_is_bringup() { return std::string_view(program_name()).ends_with("bringup"); }

// JoinNargsAction.__call__: the texts after the flag as one text.
void join_nargs_call(py::object self, py::object /*parser*/, py::object namespace_, py::object values,
                     py::object /*option_string*/) {
    // With nargs "+", argparse hands the values as a list; they are stored as one text under the
    // action's dest, so ["ab", "cd"] becomes "ab cd".
    py::setattr(namespace_, self.attr("dest"), py::str(" ").attr("join")(values));
}

// A new argparse.Action subclass is built on each call, so every parser that add_parser_arguments
// fills gets a class of its own.
py::object make_join_nargs_action() {
    py::module_ m = py::reinterpret_borrow<py::module_>(import(kModule.name()));
    ClassBuilder action(m, "JoinNargsAction", py::make_tuple(import("argparse").attr("Action")), std::string(),
                        "add_parser_arguments.<locals>.JoinNargsAction", false);
    action.def("__call__", &join_nargs_call, py::arg("parser"), py::arg("namespace"), py::arg("values"),
               py::arg("option_string") = py::none());
    return action.cls();
}

// Called only when d is not NotPassed; the empty object of the NotPassed case is never stored by
// add_option.
py::object default_of(Default d, const py::object& runinfo_default, const py::object& archive_default) {
    switch (d) {
        case Default::None: return py::none();
        case Default::False: return py::bool_(false);
        case Default::Colon: return py::str(":");
        case Default::Localhost: return py::str("localhost");
        case Default::Empty: return py::str("");
        case Default::RuninfoDir: return runinfo_default;
        case Default::ArchiveDir: return archive_default;
        case Default::NotPassed: break;
    }
    return py::object();
}

// Only the fields a row sets become keywords, so argparse keeps its own behaviour for the rest.
// The flag's spelling follows `legacy`.
void add_option(py::object group, const Option& o, bool legacy, const py::object& join_action,
                const py::object& runinfo_default, const py::object& archive_default) {
    py::object argparse = import("argparse");
    py::dict kw;
    if (o.dest) kw["dest"] = o.dest;
    switch (o.action) {
        case Action::StoreTrue: kw["action"] = "store_true"; break;
        case Action::Append: kw["action"] = "append"; break;
        case Action::Store: kw["action"] = "store"; break;
        case Action::JoinNargs: kw["action"] = join_action; break;
        case Action::Default: break;
    }
    if (o.str_type) kw["type"] = builtin("str");
    if (o.nargs) kw["nargs"] = o.nargs;
    if (o.metavar) kw["metavar"] = o.metavar;
    if (o.dflt != Default::NotPassed) kw["default"] = default_of(o.dflt, runinfo_default, archive_default);
    switch (o.help_kind) {
        case Help::Text: kw["help"] = o.help; break;
        case Help::Hidden: kw["help"] = argparse.attr("SUPPRESS"); break;
        case Help::Orchestrator:
            // Decided at each call from the program name, so a bring-up program still parses the
            // orchestrator option but does not list it.
            kw["help"] = program_is_bringup() ? py::object(argparse.attr("SUPPRESS")) : py::object(py::str(o.help));
            break;
    }
    group.attr("add_argument")(flag_of(o.words, legacy), **kw);
}

// The process's argv with words masked by mask_secret_args, as the repr of a Python list.
std::string masked_argv_repr() {
    py::list masked;
    for (const auto& word : mask_secret_args(current_argv())) masked.append(text_from(word));
    return str_of(builtin("repr")(masked));
}

// Groups are created in kGroups order and their rows added in kOptions order. A command-line call
// also adds Testbed, Clean and the command-line-only Logging rows. Returns None, as a module-level
// function.
py::object add_parser_arguments(py::object parser, py::object commandline, py::object legacy) {
    py::object join_action = make_join_nargs_action();
    bool cli = truthy(commandline);
    bool lg = truthy(legacy);
    if (cli && lg) {
        // The post-back and viewer tokens never reach the log.
        kModule.log("info", "Command line : " + masked_argv_repr());
    }
    py::object path = kModule.global("os").attr("path");
    py::object runinfo_default = py::none();
    py::object archive_default = py::none();
    // Optional, so a group exists only once add_group has run for it; add_range dereferences it,
    // so each group is added before its range.
    std::optional<py::object> groups[GroupCount];
    auto add_group = [&](int g) { groups[g] = parser.attr("add_argument_group")(kGroups[g]); };
    auto add_range = [&](int g, bool cmd_only) {
        for (const auto& o : kOptions) {
            if (o.group == g && o.commandline_only == cmd_only) {
                add_option(*groups[g], o, lg, join_action, runinfo_default, archive_default);
            }
        }
    };

    if (cli) {
        add_group(Testbed);
        add_range(Testbed, true);
        add_group(Clean);
        add_range(Clean, true);
    }
    add_group(Logging);
    add_range(Logging, false);
    // The two paths are set only here, before the command-line Logging rows that use them are
    // added; add_range captures them by reference. With DEFAULT_DIR_LOG "/x", runinfo_dir defaults
    // to "/x/runinfo".
    if (cli) {
        py::object dir_log = kModule.global("DEFAULT_DIR_LOG");
        archive_default = path.attr("join")(dir_log, "archive");
        runinfo_default = path.attr("join")(dir_log, "runinfo");
        add_range(Logging, true);
    }
    // These groups come for every caller, in this order, which is also their order in the help.
    for (int g : {Notification, Orchestrator, Debugging, Zandery, Watchdeck}) {
        add_group(g);
        add_range(g, false);
    }
    return py::none();
}

constexpr const char* kAddParserArgumentsDoc =
    "Adds all purvane arguments to the provided parser\n"
    "\n"
    "Args:\n"
    "    parser: Argparse parser object\n"
    "    commandline: Is this function called from cli\n"
    "    legacy: Use legacy arguments or current arguments\n";

}  // namespace

namespace {

// A parser without a help option of its own, named after the running program, with no epilog.
py::object new_parser() {
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("prog") = text_from(program_name());
    parser.attr("epilog") = py::none();
    return parser;
}

// add_parser_arguments is looked up among the module's globals at call time, not bound to the C++
// function.
py::object configure_local_parser(py::object self, py::object commandline, py::object legacy) {
    (void)self;
    py::object parser = new_parser();
    kModule.global("add_parser_arguments")(parser, commandline, legacy);
    return parser;
}

// Help may be asked for in either spelling, whatever this parser accepts.
bool help_word_given() {
    py::list argv = import("sys").attr("argv");
    for (size_t i = 1; i < argv.size(); ++i) {
        if (!py::isinstance<py::str>(argv[i])) continue;
        std::string word = str_of(argv[i]);
        if (word == "-help" || word == "--help") return true;
    }
    return false;
}

py::object configure_parser(py::object self, py::object commandline, py::object legacy) {
    // The formatter class's usages and helps lists are extended later by update_local_help and
    // update_contained_help. They hang on the class itself, so every parser using it sees what is
    // appended.
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("formatter_class") = kModule.global("ExtendableFormatter");
    std::string prog = program_name();
    parser.attr("prog") = text_from(prog);
    py::dict subst;
    subst["prog"] = text_from(prog);
    // CLI_DESCRIPTION is %-formatted with a mapping, so it names the program as %(prog)s.
    parser.attr("description") = kModule.global("CLI_DESCRIPTION").attr("__mod__")(subst);
    parser.attr("epilog") = py::none();
    // Any other caller gets the parser without a help option.
    if (!truthy(commandline)) return parser;

    // argv is sys.argv itself, so the flag appended below is seen by every later parse of the
    // command line.
    const char* flag = truthy(legacy) ? "-help" : "--help";
    py::object group = parser.attr("add_argument_group")("Help");
    group.attr("add_argument")(flag, py::arg("action") = "help", py::arg("help") = "show this help message and exit");
    py::list argv = import("sys").attr("argv");
    // A bare command line shows the help.
    if (argv.size() == 1) argv.append(flag);
    // Set both for the bare command line made into a help request and for a help word typed in
    // either spelling. instantiate_bringup_worker_if_required reads it to gather the bring-up's
    // help instead of running.
    if (help_word_given()) self.attr("help_requested") = true;
    return parser;
}

// Characters (not bytes) in UTF-8 text: how wide the text shows.
size_t chars_in(std::string_view utf8) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point: "né"
    // is 3 bytes but 2 characters.
    size_t n = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The part of the local usage from its first '[' goes on a new line, indented by the width of the
// text before it. "usage: prog [-x]" gives "\n", twelve spaces and "[-x]". The help follows
// without the usage.
py::object get_local_usage_help(py::object self) {
    py::list usages;
    py::list helps;
    py::object local = self.attr("local_parser");
    std::string usage = str_of(local.attr("format_usage")());
    auto bracket = usage.find('[');
    if (bracket != std::string::npos) {
        std::string rest = usage.substr(bracket);
        auto end = rest.find_last_not_of(" \t\n\r\f\v");
        rest.erase(end == std::string::npos ? 0 : end + 1);
        usages.append("\n");
        usages.append(std::string(chars_in(std::string_view(usage).substr(0, bracket)), ' '));
        usages.append(text_from(rest));
    }
    // Set on the local parser itself, so the usage split above is taken from the first call only.
    local.attr("usage") = import("argparse").attr("SUPPRESS");
    py::object help = local.attr("format_help")();
    // An empty help text adds nothing to the helps list.
    if (truthy(help)) helps.append(help);
    return py::make_tuple(usages, helps);
}

// Appends item by item through the target's own append, which leaves the target object in place.
void extend(py::object target, py::handle items) {
    for (auto item : items) target.attr("append")(item);
}

// The local parser's usage and help go after whatever the formatter class already holds.
void update_local_help(py::object self) {
    py::tuple pair = self.attr("_get_local_usage_help")();
    py::object formatter = self.attr("parser").attr("formatter_class");
    extend(formatter.attr("usages"), pair[0]);
    extend(formatter.attr("helps"), pair[1]);
}

// Needs self.bringup. instantiate_bringup_worker_if_required sets it before calling this during a
// help request. The final newline ends the usage block.
void update_contained_help(py::object self) {
    py::object formatter = self.attr("parser").attr("formatter_class");
    py::object bringup = self.attr("bringup");
    extend(formatter.attr("usages"), bringup.attr("cli_usage_details"));
    extend(formatter.attr("helps"), bringup.attr("cli_help_details"));
    formatter.attr("usages").attr("append")("\n");
}

}  // namespace

// add_parser_arguments goes on the module and the rest on PurvaneMain, under the names that
// module.cpp's order lists use.
void register_options(py::module_& m, ClassBuilder& cls) {
    m.def("add_parser_arguments", &add_parser_arguments, py::arg("parser"), py::arg("commandline"), py::arg("legacy"),
          kAddParserArgumentsDoc);
    cls.def("_get_local_usage_help", &get_local_usage_help)
        .def("_update_local_help", &update_local_help)
        .def("update_contained_help", &update_contained_help)
        .def("configure_local_parser", &configure_local_parser, py::arg("commandline"), py::arg("legacy"))
        .def("configure_parser", &configure_parser, py::arg("commandline"), py::arg("legacy"));
}

}  // namespace bremlo::purvane_main
