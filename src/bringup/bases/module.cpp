/*
 * Builds the Python module bases by making BringUpBase and then BringUpWorkerBase as its subclass.
 * Each bases::register_* call attaches one topic's operations to these classes. The call order
 * matters: globals come first, the base is registered before the worker is built from it, and the
 * worker's method order is set last.
 */
#include "bases.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

// The worker's operations are attached topic by topic; orchestrator authors
// read them in this order (vars(), help()).
constexpr const char* kWorkerOrder[] = {
    "__init__",
    "authenticate",
    "set_skip_teardown",
    "set_interactive",
    "update_help",
    "_update_help",
    "_set_log_level",
    "_store_exception",
    "_raise_stored_exception_if_present",
    "_raise_exception",
    "_is_physical_device",
    "_is_virtual_device",
    "_is_logical_device",
    "_get_logical_virtual_devices",
    "_get_logical_physical_devices",
    "_get_logical_devices",
    "_write_final_actual_tb_yaml_file",
    "launch_topology",
    "_get_actual_device_name",
    "_process_tb_config",
    "_populate_intf_name_xref",
    "_interface_is_present",
    "_populate_enhanced_logical_testbed_config",
    "_testbed_name_alias_processing",
    "_merge_testbed_configs",
    "_add_device_aliases",
    "_add_interface_aliases",
    "_logical_itf_name_assign_succeeded",
    "tear_down_topology",
    "_launch_topology",
    "_tear_down_topology",
    "_wait_for_devices_to_be_ready",
    "__bool__",
};

}  // namespace

BREMLO_MODULE(bases, m) {
    auto init = begin_module(m);
    bases::register_module_globals(m);
    // The empty py::tuple() gives BringUpBase no base classes of its own.
    ClassBuilder base(m, "BringUpBase", py::tuple(),
                      "Base of a dynamic topology orchestrator: entering launches the topology,\n"
                      "exiting tears it down, both only when there are logical devices.");
    bases::register_base(m, base);
    // base.cls() is the worker's only base class, so the base must be built first.
    ClassBuilder worker(m, "BringUpWorkerBase", py::make_tuple(base.cls()));
    bases::register_worker_construction(m, worker);
    bases::register_controls(m, worker);
    bases::register_lifecycle(m, worker);
    bases::register_testbed_processing(m, worker);
    // Runs last, after the registration calls that attach the names listed in kWorkerOrder.
    worker.order(kWorkerOrder);
}
