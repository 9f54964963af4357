// What loading the module binds, in load order: the export list, the
// framework names the workers use, the loggers and the module constants.
#include "bases.hpp"

namespace bremlo::bases {

namespace {

// Standard and framework names, bound in this order.  None is optional: a
// missing one stops the module from loading.
constexpr FromImport kImports[] = {
    import_as("os"),
    import_as("sys"),
    import_as("copy"),
    import_as("yaml"),
    import_as("time"),
    import_as("signal"),
    import_as("asyncio"),
    import_as("argparse"),
    import_as("logging"),
    {"pprint", "pformat", "pformat"},
    {"traceback", "format_exc", "format_exc"},
    {"collections.abc", "MutableMapping", "MutableMapping"},
    {"bremlo", "async_", "async_"},
    {"bremlo.utils.yaml", "Loader", "yaml_loader"},
    {"bremlo.utils.dicts", "recursive_update", "recursive_update"},
    {"bremlo.utils.utils", "get_time", "get_time"},
    {"bremlo.utils.import_utils", "import_from_name", "import_from_name"},
    {"bremlo.log.utils", "banner", "banner"},
    {"bremlo.log", "managed_handlers", "managed_handlers"},
    {"bremlo.topology", "Device", "Device"},
    {"bremlo.datastructures", "AttrDict", "AttrDict"},
    {"bremlo.clean.utils", "parse_cli_args", "parse_cli_args"},
    {"bremlo.clean.utils", "bringup_globals", "bringup_globals"},
    {"bremlo.clean.utils", "ArgvQuotingParser", "ArgvQuotingParser"},
    {"bremlo.clean.schema", "allowed_virtual_device_types", "allowed_virtual_device_types"},
    {"bremlo.clean.loader", "PurvaneFileLoader", "PurvaneFileLoader"},
    {"bremlo.clean.bases", "BaseCleaner", "BaseCleaner"},
    {"bremlo.bringup.exceptions", "TopologyTerminatedDueToSignal", "TopologyTerminatedDueToSignal"},
    {"bremlo.bringup.exceptions", "BringupExceptionWithTraceback", "BringupExceptionWithTraceback"},
    {"bremlo.bringup.bringup_cli_options", "populate_base_bringup_parser", "populate_base_bringup_parser"},
    {"bremlo.bringup.manager", "request_bringup_worker_server_shutdown", "request_bringup_worker_server_shutdown"},
    {"bremlo.bringup.signals", "install_signal_handlers", "install_signal_handlers"},
    {"bremlo.bringup.signals", "SignalError", "SignalError"},
};

// Reads logging from the module object, so bind_from_imports must have bound it first; both this
// module's logger and the topology loader's logger start at WARNING, and level_to_set keeps that
// level for later use.
void bind_loggers(py::module_& m) {
    py::object logging = m.attr("logging");
    py::object logger = get_logger(kModule.name());
    m.attr("logger") = logger;
    py::object level = logging.attr("WARNING");
    m.attr("level_to_set") = level;
    logger.attr("setLevel")(level);
    // The loader's logger is a separate named logger, so lowering this module's logger does not
    // quiet it; its level has to be set here on its own.
    logging.attr("getLogger")("bremlo.topology.loader").attr("setLevel")(level);
}

void bind_constants(py::module_& m) {
    // {parent} and {pid} are str.format fields, left for whoever formats the pattern.
    m.attr("AUTOCONFIG_FORKED_LOG_PATTERN") = py::str("{parent}_DeviceLaunch_:pid-{pid}");
    // In minutes: with SECONDS_PER_MINUTE this is 45 * 60 = 2700 seconds.
    m.attr("DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES") = py::int_(45);
    // Built from tuples into lists, so each constant is a list object of its own; "logical" is
    // also the key _is_logical_device reads from a device entry.
    m.attr("LOGICAL_DEVICE_KEYS_TO_IGNORE") = py::list(py::make_tuple("logical"));
    // These are the keys the interface binding reads ("type") and sets ("boundToInterface") on
    // logical interfaces.
    m.attr("LOGICAL_INTERFACE_KEYS_TO_IGNORE") = py::list(py::make_tuple("type", "boundToInterface"));
    m.attr("SECONDS_PER_MINUTE") = py::int_(60);
    // strftime codes: %b is the locale's abbreviated month name and %f six digits of microseconds.
    m.attr("TIME_FORMAT") = py::str("%Y%b%d_%H:%M:%S.%f");
}

}  // namespace

// Order matters: bind_loggers reads names that bind_from_imports binds, so the imports must come
// first.
void register_module_globals(py::module_& m) {
    // Only the two classes are exported, so a star import brings in neither the imported names nor
    // the constants.
    m.attr("__all__") = py::list(py::make_tuple("BringUpBase", "BringUpWorkerBase"));
    bind_from_imports(m, kImports);
    bind_loggers(m);
    bind_constants(m);
}

}  // namespace bremlo::bases
