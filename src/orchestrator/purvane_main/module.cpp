/*
 * Builds the purvane_main extension module. After begin_module, each register_* call adds its own
 * share of the module-level functions and of the PurvaneMain class's methods. The two name tables
 * then set the order of those members. The ordering calls come after every register call, so each
 * listed name is already defined when it is ordered.
 */
#include "purvane_main.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

// Definition order of the module's own functions and class, and of the
// class's methods: what introspection and help show.
constexpr const char* kModuleDefinitions[] = {"process_exception", "send_email_to_user", "add_parser_arguments",
                                              "PurvaneMain", "main"};

constexpr const char* kMethods[] = {
    "__init__",
    "write_env_file",
    "_get_local_usage_help",
    "_update_local_help",
    "update_contained_help",
    "instantiate_bringup_worker_if_required",
    "launch_dynamic_topology_if_required",
    "teardown_dynamic_topology_if_required",
    "do_clean_if_required",
    "start_watchdeck",
    "stop_watchdeck",
    "configure_logging",
    "configure_local_parser",
    "configure_parser",
    "get_results_zipfile_content",
    "generate_archive_file",
    "upload_results_to_zandery_if_required",
    "upload_results_to_quilmo",
    "generate_task_email_reports",
    "send_detailed_clean_email_report_to_user",
    "cleanup",
    "run",
};

}  // namespace

BREMLO_MODULE(purvane_main, m) {
    auto init = begin_module(m);
    purvane_main::register_setup(m);
    ClassBuilder main_cls(m, "PurvaneMain");
    purvane_main::register_construct(m, main_cls);
    purvane_main::register_logging(m, main_cls);
    purvane_main::register_options(m, main_cls);
    purvane_main::register_viewer(m, main_cls);
    purvane_main::register_phases(m, main_cls);
    purvane_main::register_results(m, main_cls);
    purvane_main::register_entry(m, main_cls);
    // Methods take the kMethods order on the class, and the module's functions and class take the
    // kModuleDefinitions order.
    main_cls.order(kMethods);
    reorder_members(m, kModuleDefinitions);
}
