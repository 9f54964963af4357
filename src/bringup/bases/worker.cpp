// BringUpWorkerBase construction: keywords, registration, options that
// override them, the two testbeds, the log level, the unique topology name
// and the empty state that launch and testbed processing fill later.
#include "attrs.hpp"
#include "bases.hpp"
#include "paths.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::bases {

namespace {

// The keywords the worker reads; every other keyword goes to BringUpBase.
struct Keyword {
    const char* name;
    bool default_false;  // false when absent, else None
};

constexpr Keyword kKeywords[] = {
    {"topology_name", false},
    {"interactive", true},
    {"dallor", true},
    {"taskid", false},
    {"runinfo_dir", false},
    {"testbed_file", false},
    {"logical_testbed_file", false},
    {"clean_config", false},
    {"bringup_clean_config", false},
    {"bringup_log_level", false},
    {"skip_teardown", true},
    {"tb_yaml_output_file_name", false},
    // The folder where the run started, when another process started it.
    {"start_dir", false},
};

// Set by the last construction step: a worker whose construction failed
// after it registered itself tests false, so the signal and exit handlers
// pass it by.
constexpr const char* kBuilt = "_bringup_worker_built";

}  // namespace

namespace {

py::object mapping_or_empty(py::handle value) {
    return truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::dict());
}

// The text after the last slash.
py::object base_name(py::handle path) { return py::str(path).attr("rsplit")("/", 1).attr("__getitem__")(-1); }

// The program's base name; a process started without a program path gets
// a plain prefix rather than failing its construction.
py::object program_name() {
    py::list argv = kModule.global("sys").attr("argv");
    py::list words = argv.empty() ? py::list() : py::list(py::str(argv[0]).attr("split")());
    if (words.empty()) return py::str("topology");
    return base_name(words[0]);
}

py::object unique_topology_name(py::handle self) {
    py::object stamp = kModule.global("get_time")().attr("strftime")(kModule.global("TIME_FORMAT"));
    py::object topology_name = self.attr("topology_name");
    py::object name;
    if (truthy(self.attr("dallor"))) {
        py::object taskid = self.attr("taskid");
        py::object task_part = truthy(taskid) ? str_format("_{}", taskid) : py::str("");
        if (truthy(topology_name)) {
            name = str_format("{}_{}{}", topology_name, stamp, task_part);
        } else {
            py::object runinfo_dir = self.attr("runinfo_dir");
            if (runinfo_dir.is_none()) raise(builtin("TypeError"), "runinfo_dir is needed to name the topology");
            name = str_format("{}{}", base_name(runinfo_dir), task_part);
        }
    } else {
        py::object prefix = truthy(topology_name) ? topology_name : program_name();
        name = str_format("{}_{}", prefix, stamp);
    }
    return name.attr("replace")(":", "_");
}

py::dict take_keywords(py::dict& kwargs) {
    py::dict given;
    for (const auto& kw : kKeywords) {
        given[kw.name] = kwargs.contains(kw.name)
                             ? py::object(kwargs.attr("pop")(kw.name))
                             : (kw.default_false ? py::object(py::bool_(false)) : py::object(py::none()));
    }
    return given;
}

py::dict parse_options(py::object self) {
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    self.attr("bringup_cli_options") = parser;
    kModule.global("populate_base_bringup_parser")(parser);
    return guard_ordinary([&]() -> py::dict { return kModule.global("parse_cli_args")(parser); },
                          [&](py::object error) -> py::dict {
                              HandledScope handling(error);
                              parser.attr("print_usage")();
                              self.attr("_raise_exception")(error);
                              // An override that returns leaves nothing to
                              // construct from.
                              raise_obj(error);
                          });
}

// Reads a testbed file of the options or keywords; a failure names it as
// it was given.
py::object read_testbed(py::handle self, const char* how, py::handle path) {
    py::object read_at = start_path(self, path);
    register_yaml_file_secrets(read_at);
    try {
        return kModule.global("yaml_loader")().attr(how)(read_at);
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) name_as_given(e.value(), read_at, path);
        throw;
    }
}

// A testbed that contains itself, or whose aliases expand without bound,
// is refused naming its file before the merges and copies walk it.
void load_testbeds(py::handle self) {
    py::object worker_cls = kModule.global("BringUpWorkerBase");
    py::object testbed_file = self.attr("testbed_file");
    if (truthy(testbed_file)) {
        naming_origin_of_depth_error(testbed_file, [&] {
            py::object content = read_testbed(self, "load_arbitrary", testbed_file);
            check_document(content, testbed_file);
            register_run_secrets(content);
            worker_cls.attr("static_testbed_config") = content;
        });
    }
    py::object logical_testbed_file = self.attr("logical_testbed_file");
    if (truthy(logical_testbed_file)) {
        naming_origin_of_depth_error(logical_testbed_file, [&] {
            py::object content = read_testbed(self, "load", logical_testbed_file);
            check_document(content, logical_testbed_file);
            register_run_secrets(content);
            worker_cls.attr("logical_testbed_config") = content;
        });
    }
}

// The configuration a keyword brought, printed for the construction record;
// one nested too deep to print is only named (its files are the caller's to
// name, and a record is no reason to fail).
py::object printed_keyword(py::handle self, const char* name) {
    try {
        return kModule.global("pformat")(printable_masked(self.attr(name), py::str(name)));
    } catch (py::error_already_set& e) {
        py::object named = depth_error_naming(e, py::str(name));
        if (named.is_none()) throw;
        return py::str("<not printed: {}>").format(named);
    }
}

void log_construction(py::handle self) {
    kModule.log("debug", kModule.global("banner")("BringUpWorkerBase instantiated."));
    kModule.log("debug", str_format("interactive={}\ndallor={}\ntaskid={}\nruninfo_dir={}\ntestbed_file={}\n"
                                    "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\n"
                                    "bringup_log_level={}\ntb_yaml_output_file_name={}\nskip_teardown={}",
                                    self.attr("interactive"), self.attr("dallor"), self.attr("taskid"),
                                    self.attr("runinfo_dir"), self.attr("testbed_file"),
                                    self.attr("logical_testbed_file"), printed_keyword(self, "clean_config"),
                                    printed_keyword(self, "bringup_clean_config"), self.attr("bringup_log_level"),
                                    self.attr("tb_yaml_output_file_name"), self.attr("skip_teardown")));
}

// The constructing thread's current event loop, made when none is set yet
// (without the warning the runtime gives for an implicitly made loop).
py::object current_event_loop() {
    py::object warnings = import("warnings");
    py::object catcher = warnings.attr("catch_warnings")();
    catcher.attr("__enter__")();
    py::object loop;
    try {
        warnings.attr("simplefilter")("ignore", builtin("DeprecationWarning"));
        loop = kModule.global("asyncio").attr("get_event_loop")();
    } catch (...) {
        catcher.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    return loop;
}

void construct(py::object self, py::args args, py::kwargs kwargs) {
    py::object here = current_folder();
    py::dict rest(kwargs);
    py::dict kw = take_keywords(rest);
    // The paths of the keywords and options are taken from here, wherever
    // the orchestrator goes later.
    self.attr("_start_dir") = truthy(kw["start_dir"]) ? py::object(kw["start_dir"]) : here;
    py::object base_cls = kModule.global("BringUpBase");
    py::object worker_cls = kModule.global("BringUpWorkerBase");

    // 1-2: base construction, then the process-wide clean configuration.
    base_cls.attr("__init__")(self, *args, **rest);
    base_cls.attr("clean_config") = mapping_or_empty(kw["clean_config"]);
    base_cls.attr("bringup_clean_config") = mapping_or_empty(kw["bringup_clean_config"]);

    // 3-4: keyword values and the ignore lists.
    for (const char* name :
         {"interactive", "dallor", "taskid", "runinfo_dir", "topology_name", "testbed_file", "logical_testbed_file"}) {
        self.attr(name) = kw[name];
    }
    py::object level_kw = kw["bringup_log_level"];
    self.attr("bringup_log_level") = truthy(level_kw) ? py::object(py::str(level_kw)) : py::object(py::none());
    self.attr("tb_yaml_output_file_name") = kw["tb_yaml_output_file_name"];
    self.attr("skip_teardown") = kw["skip_teardown"];
    self.attr("help") = false;
    self.attr("_logical_device_keys_to_ignore") = kModule.global("LOGICAL_DEVICE_KEYS_TO_IGNORE");
    self.attr("_logical_interface_keys_to_ignore") = kModule.global("LOGICAL_INTERFACE_KEYS_TO_IGNORE");

    // Log records of the worker's process are masked (run secrets, URL
    // passwords) whoever started it.
    install_log_masking();

    // 5: from here on the signal handlers see this worker.
    kModule.global("bringup_globals")["bringup_instances"].attr("append")(self);

    // 6-9: options from the command line win over the keywords.
    py::dict options = parse_options(self);
    for (auto item : options) {
        py::setattr(self, item.first, item.second);
    }
    py::object level_word = self.attr("bringup_log_level");
    if (py::isinstance<py::str>(level_word) && py::str("None").equal(level_word)) {
        self.attr("bringup_log_level") = py::none();
    }

    // 10-15: testbeds, log level, construction record.
    kModule.global("logging")
        .attr("getLogger")("bremlo.utils.yaml.loader")
        .attr("setLevel")(kModule.global("level_to_set"));
    load_testbeds(self);
    self.attr("_derive_and_set_log_level")();
    log_construction(self);

    // 16-20: the state that launch and testbed processing fill.
    self.attr("testbed_config") = py::dict();
    self.attr("output_clean_config") = py::dict();
    self.attr("topology_name") = unique_topology_name(self);
    self.attr("dev_name_xref") = py::dict();
    self.attr("dev_intf_xref") = py::dict();
    self.attr("enhanced_logical_testbed_config") = py::dict();
    self.attr("_loop_stored_exception") = py::none();
    self.attr("shutting_down") = false;
    self.attr("event_loop") = current_event_loop();
    self.attr("launch_topology_task") = py::none();
    self.attr("tear_down_topology_task") = py::none();
    self.attr("cli_help_details") = py::list();
    self.attr("cli_usage_details") = py::list();

    // 21-22: logical device classification, then the launch settings.
    worker_cls.attr("logical_virtual_devices") = self.attr("_get_logical_virtual_devices")();
    worker_cls.attr("logical_physical_devices") = self.attr("_get_logical_physical_devices")();
    base_cls.attr("logical_devices") = self.attr("_get_logical_devices")();
    self.attr("actual_devices") = py::list();
    self.attr("_max_post_launch_wait_min") = kModule.global("DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES");
    self.attr(kBuilt) = true;
}

void set_log_level(py::object, py::object level) {
    py::object logging = kModule.global("logging");
    py::object logger = kModule.logger();
    logger.attr("setLevel")(level);
    logger.attr("debug")(str_format("Set log level : {}", level));
    logging.attr("getLogger")("bremlo.purvane.bringup_signals").attr("setLevel")(level);
    logging.attr("getLogger")("bremlo.purvane.utils").attr("setLevel")(level);
}

}  // namespace

void register_worker_construction(py::module_&, ClassBuilder& worker) {
    worker.attr("static_testbed_config", py::dict())
        .attr("logical_testbed_config", py::dict())
        .attr("logical_virtual_devices", py::list())
        .attr("logical_physical_devices", py::list());
    worker.def("__init__", &construct);
    worker.def("__bool__", [](py::object self) { return has_attr(self, kBuilt) && truthy(self.attr(kBuilt)); });
    worker.def("_set_log_level", &set_log_level, py::arg("level"));
}

}  // namespace bremlo::bases
