// Module set-up: the names the orchestrator calls, the optional plug-ins and
// the constants.  Everything here is computed once, when the module loads;
// operations read the results back from the module at call time.
#include <string>

#include "purvane_main.hpp"
#include "run_secrets.hpp"

namespace bremlo::purvane_main {

namespace {

// The standard modules and names the orchestrator uses, bound on the module.
constexpr FromImport kStandard[] = {
    import_as("os"),
    import_as("sys"),
    import_as("time"),
    import_as("stat"),
    import_as("shutil"),
    import_as("logging"),
    import_as("getpass"),
    import_as("argparse"),
    {"io", "BytesIO", "BytesIO"},
    {"shutil", "copyfile", "copyfile"},
    {"copy", "deepcopy", "deepcopy"},
};

// Bound on first read: `bremlo clean --help` and a run without uploads use
// none of them, and they are costly to import (a run keeps its files in its
// run directory, not in a temporary one).
constexpr FromImport kLazy[] = {
    import_as("pprint"),
    import_as("subprocess"),
    import_as("requests"),
    {"zipfile", "ZipFile", "ZipFile"},
    {"calendar", "timegm", "timegm"},
    {"tempfile", "TemporaryDirectory", "TemporaryDirectory"},
};

// Framework names, in load order.  Every one is required.
constexpr FromImport kFramework[] = {
    {"bremlo.log.utils", "banner", "banner"},
    {"bremlo.utils.email", "EmailMsg", "EmailMsg"},
    {"bremlo.utils.utils", "get_runtime_env", "get_runtime_env"},
    {"bremlo.utils.utils", "get_time", "get_time"},
    {"bremlo.datastructures", "TreeNode", "TreeNode"},
    {"bremlo.log.utils", "str_shortener", "str_shortener"},
    {"bremlo.utils.dicts", "recursive_update", "recursive_update"},
    {"bremlo.log.utils", "ExtendableFormatter", "ExtendableFormatter"},
    {"bremlo.dallor.main", "build_report_tree", "build_report_tree"},
    {"bremlo.log", "managed_handlers", "managed_handlers"},
    {"bremlo.log", "warnings", "warnings"},
    {"bremlo.log.ostrel", "ColouredScreenFormatter", "ColouredScreenFormatter"},
    {"bremlo.utils.yaml", "Loader", "YamlLoader"},
    {"bremlo.topology", "loader", "testbed_loader"},
    {"bremlo.dallor.email", "TEST_RESULT_ROW", "TEST_RESULT_ROW"},
    {"bremlo.dallor.plugins.debug", "check_bremlo_version", "check_bremlo_version"},
    {"bremlo.dallor.plugins.debug", "write_runtime_values", "write_runtime_values"},
    {"bremlo.dallor.plugins.debug", "write_env_variables", "write_env_variables"},
    {"bremlo.dallor.plugins.debug", "write_pip_pkgs", "write_pip_pkgs"},
    {"bremlo.dallor.plugins.debug", "write_tcl_pkgs", "write_tcl_pkgs"},
    {"bremlo.purvane.reporter", "PurvaneReporter", "PurvaneReporter"},
    {"bremlo.results.result", "Failed", "Failed"},
    {"bremlo.purvane.engine", "PurvaneEngine", "PurvaneEngine"},
    {"bremlo.bringup.manager", "BringUp", "BringUp"},
    {"bremlo.clean.loader", "PurvaneFileLoader", "PurvaneFileLoader"},
    {"bremlo.clean.exceptions", "format_exception", "format_exception"},
    {"bremlo.bringup.exceptions", "FailedToCreateBringupWorker", "FailedToCreateBringupWorker"},
    {"bremlo.clean.utils", "parse_cli_args", "parse_cli_args"},
    {"bremlo.clean.utils", "get_image_sets", "get_image_sets"},
    {"bremlo.clean.utils", "validate_clean_devices", "validate_clean_devices"},
    {"bremlo.clean.utils", "update_cleandefs_with_actual_device_names", "update_cleandefs_with_actual_device_names"},
    {"bremlo.clean.utils", "ArgvQuotingParser", "ArgvQuotingParser"},
    {"bremlo.clean.utils", "save_clean_config_to_file", "save_clean_config_to_file"},
};

constexpr const char* kDescriptionBase =
    "A tool to perform dynamic topology bringup and/or physical device clean.\n"
    "\n"
    "%(prog)s command line arguments follow.\n"
    "Non-recognized args will be ignored (passed-through)\n"
    "\n"
    "Examples:";

constexpr const char* kExamplesPurvane =
    "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
    "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml"
    " -orchestrator=module.class"
    "\n    ";

constexpr const char* kExamplesOther =
    "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml"
    "\n    ";

// The framework's command-line tool runs the clean as its subcommand, whose
// options are spelled with two dashes (the bring-up's own with one); a
// bring-up needs its orchestrator named.
constexpr const char* kExamplesFramework =
    "\n      %(prog)s clean -logical_testbed_file=/path/to/logical_testbed.yaml --clean-file=/path/to/clean.yaml"
    " --orchestrator=module.class"
    "\n    ";

constexpr const char* kErrorBody =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - Quilmo uploading will likely not occur\n";

// Mail domain of the users' addresses when the installation sets none.
constexpr const char* kDefaultMailDomain = "localhost";

std::string cli_description() {
    std::string prog = program_name();
    std::string text = kDescriptionBase;
    text += prog == "purvane" ? kExamplesPurvane : prog == "bremlo" ? kExamplesFramework : kExamplesOther;
    text += "\n" + std::string(80, '-') + "\n";
    return text;
}

void bind_optional_plugins(py::module_& m) {
    // Log-archive upload: present only where the service is installed.
    bool internal = guard_ordinary(
        [&] {
            m.attr("upload_via_rest") = from_import("bremlo.ostrel.uploadquilmo", "upload_via_rest");
            return true;
        },
        [](py::object) { return false; });
    m.attr("INTERNAL") = py::bool_(internal);
}

void bind_file_servers(py::module_& m) {
    py::object start_servers = py::none();
    try {
        start_servers = from_import("fendra.libs.filetransferutils.fileserver.plugin", "start_servers");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("start_servers") = start_servers;
}

}  // namespace

py::object login_name() {
    return guard_ordinary(
        [] { return import("getpass").attr("getuser")(); },
        [](py::object) -> py::object { return py::str(std::to_string(import("os").attr("getuid")().cast<long>())); });
}

void register_setup(py::module_& m) {
    bind_from_imports(m, kStandard);
    bind_lazy_imports(m, kLazy);

    bind_optional_plugins(m);
    bind_from_imports(m, kFramework);
    bind_file_servers(m);

    // Log records are masked (run secrets, URL passwords) from the moment
    // the orchestrator is loaded, whoever logs them.
    install_log_masking();
    m.def(
        "_run_secrets", [] { return builtin("sorted")(run_secret_forms()); },
        "The texts masked as the run's secrets (each secret and its escaped forms).");
    m.def("_forget_run_secrets", &forget_run_secrets, "Forget the run's secrets, as a new run does.");

    py::list all;
    all.append("PurvaneMain");
    m.attr("__all__") = all;
    m.attr("logger") = get_logger(kModule.name());

    m.attr("CLI_DESCRIPTION") = py::str(cli_description());
    py::object path = import("os").attr("path");
    m.attr("DEFAULT_DIR_LOG") = path.attr("join")(import("sys").attr("prefix"), "users", login_name());
    m.attr("DEFAULT_DIR_FORMAT") = py::str("Purvane_%Y%b%d_%H:%M:%S.%f");

    // The site's mail domain comes with the installation, like its other
    // deployment settings.
    py::object domain = import("os").attr("environ").attr("get")("BREMLO_MAIL_DOMAIN");
    m.attr("DOMAIN") = truthy(domain) ? domain : py::str(kDefaultMailDomain);
    m.attr("ARCHIVE_TIME_FMT") = py::str("%y-%m");
    m.attr("ZANDERY_UPLOAD_MAX_CONSECUTIVE_RETRIES") = py::int_(3);
    m.attr("ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC") = py::int_(1);
    m.attr("ZANDERY_UPLOAD_TIMEOUT_SEC") = py::int_(10);
    // The most of a reply body that an attempt reads; the rest is not read.
    m.attr("ZANDERY_UPLOAD_MAX_REPLY_BYTES") = py::int_(1L << 20);
    m.attr("ERROR_BODY") = py::str(kErrorBody);
    // The most octets a mail to the user takes; longer texts in it are cut.
    m.attr("EMAIL_MAX_BYTES") = py::int_(1L << 20);
    // A testbed or clean file given as an http(s) URL: the bounds of its one
    // fetch.
    m.attr("INPUT_URL_TIMEOUT_SEC") = py::int_(30);
    m.attr("INPUT_URL_MAX_BYTES") = py::int_(64L * 1024 * 1024);
    // The content of a clean file fetched from a URL, as the loaders take
    // it: a mapping that says where it was read from (`origin`).
    py::dict namespace_;
    namespace_["__slots__"] = py::make_tuple("origin");
    namespace_["__module__"] = kModule.name();
    m.attr("_FetchedContent") = builtin("type")("_FetchedContent", py::make_tuple(builtin("dict")), namespace_);
}

}  // namespace bremlo::purvane_main
