// The bring-up phases (manager construction, launch with the just-in-time
// clean configuration, teardown) and the clean phase of PurvaneMain.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kNotInTestbed = "Not cleaned: the device is named for cleaning but is not in the testbed.";

// --------------------------------------------------------------- bring-up --

// The first entry of cleaninfo's bringup section, its name and its
// configuration; nothing when there is no entry to read.
std::optional<std::pair<py::object, py::object>> first_bringup_entry(py::object self) {
    try {
        py::object section = self.attr("cleaninfo").attr("__getitem__")("bringup");
        py::object first = builtin("next")(builtin("iter")(section.attr("keys")()));
        return std::make_pair(first, section.attr("__getitem__")(first));
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_KeyError, PyExc_StopIteration, PyExc_TypeError, PyExc_AttributeError})) throw;
        kModule.log("debug", "No bringup clean configuration was found.");
        return std::nullopt;
    }
}

// The bring-up worker reads the logical testbed in a process of its own;
// its secrets are registered here too, since the worker's failures reach
// this process (its log, its mail) as text.  A file that cannot be read is
// left to the worker to report.
void register_logical_testbed_secrets(py::object self) {
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("add_argument")("-logical_testbed_file");
    py::object path = start_path(self, kModule.global("parse_cli_args")(parser).attr("get")("logical_testbed_file"));
    if (!truthy(path)) return;
    register_yaml_file_secrets(path);
    guard_ordinary([&] { register_run_secrets(kModule.global("YamlLoader")().attr("load_arbitrary")(path)); },
                   [](py::object) {});
}

// Whether the topology is to be kept up after the run: asked by the run's
// caller, or on the command line, which the bring-up worker reads too.
bool keeps_topology_up(py::object self) {
    if (truthy(self.attr("skip_teardown"))) return true;
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("add_argument")("-skip_teardown", py::arg("action") = "store_true");
    return truthy(kModule.global("parse_cli_args")(parser).attr("get")("skip_teardown"));
}

bool is_mapping(py::handle value) { return isinstance_of(value, import("collections.abc").attr("Mapping")); }

// The value of the bring-up option `flag` on the command line, or None.
py::object bringup_option(const char* flag) {
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("add_argument")(flag, py::arg("dest") = "value");
    return kModule.global("parse_cli_args")(parser).attr("get")("value");
}

// A bringup entry of the clean files that names no orchestrator, when no
// orchestrator option names one either: the entry's module key is missing
// (misspelt, say), and the run says so rather than that no orchestrator
// was given.
void check_bringup_entry_names_its_module(py::object self, py::handle name, py::handle config) {
    if (truthy(self.attr("orchestrator")) || !is_mapping(config) || contains(config, "class")) return;
    py::object keys = py::str(", ").attr("join")(builtin("map")(builtin("str"), builtin("list")(config)));
    raise_obj(builtin("ValueError")(
        str_format("The bringup entry '{}' of the clean files has no 'module' key naming the module of its "
                   "orchestrator class (its keys: {}); give it, or name the orchestrator with {}",
                   name, keys, option_for(self, "orchestrator"))));
}

// The level the bring-up worker is handed: its own -bringup_log_level on
// the command line wins (the worker reads it), else the clean files'
// bringup log_level, else info.  A log_level that names no level is refused
// as the command line's option is, rather than left to the root level.
py::object bringup_log_level(py::handle name, py::handle config) {
    py::object level = is_mapping(config) ? config.attr("get")("log_level") : py::object(py::none());
    if (!truthy(level) || !bringup_option("-bringup_log_level").is_none()) return py::str("info");
    static constexpr const char* kWords[] = {"debug", "info", "warning", "error", "critical"};
    if (py::isinstance<py::str>(level)) {
        py::object word = level.attr("lower")();
        for (const char* known : kWords) {
            if (py::str(known).equal(word)) return word;
        }
    }
    raise_obj(builtin("ValueError")(
        str_format("The bringup entry '{}' of the clean files has log_level {!r}: it must be one of debug, info, "
                   "warning, error or critical",
                   name, level)));
}

py::object instantiate_bringup_worker_if_required(py::object self) {
    bool help = truthy(self.attr("help_requested"));
    auto entry = first_bringup_entry(self);
    py::object entry_name = entry ? entry->first : py::none();
    py::object bringup_clean_config = entry ? entry->second : py::dict();

    if (truthy(bringup_clean_config) || truthy(self.attr("orchestrator"))) {
        check_bringup_entry_names_its_module(self, entry_name, bringup_clean_config);
        py::object level = help ? py::str("critical") : bringup_log_level(entry_name, bringup_clean_config);
        if (!help) register_logical_testbed_secrets(self);
        // The cleaners' modules were imported just now.
        keep_child_statuses();
        py::dict extra;
        // The worker takes the paths of its own options from the folder
        // where the run started, not from wherever user code has moved.
        py::object start_dir = attr_or(self, "_start_dir", py::none());
        if (!start_dir.is_none()) extra["start_dir"] = start_dir;
        self.attr("bringup") = kModule.global("BringUp")(
            py::arg("interactive") = true, py::arg("skip_teardown") = self.attr("skip_teardown"),
            py::arg("orchestrator") = self.attr("orchestrator"),
            py::arg("testbed_file") = start_path(self, self.attr("testbed_file")), py::arg("bringup_log_level") = level,
            py::arg("clean_config") = self.attr("cleaninfo"), py::arg("bringup_clean_config") = bringup_clean_config,
            py::arg("debug") = self.attr("debug"), **extra);
        if (help) {
            self.attr("launch_dynamic_topology_if_required")();
            self.attr("update_contained_help")();
            self.attr("teardown_dynamic_topology_if_required")();
        }
        return py::none();
    }
    kModule.log("debug", "Running in clean-only mode (with bringup disabled).");
    kModule.log(
        "debug",
        "No bringup orchestrator has been specified either via the -orchestrator argument or via the clean file.");
    return py::none();
}

py::object launch_dynamic_topology_if_required(py::object self) {
    py::object bringup = self.attr("bringup");
    if (!truthy(bringup)) return py::none();
    const bool kept_up = keeps_topology_up(self);
    const std::vector<pid_t> before = kept_up ? own_processes() : std::vector<pid_t>{};
    bringup.attr("__enter__")();
    // What the bring-up runs now (its worker, the orchestrator's processes
    // and their orphans) is the topology that the user asked to keep up,
    // even when the run ends at the check below.
    if (kept_up) keep_topology_processes(before);
    // A signal whose interrupt the manager swallowed still ends the run
    // here, before the clean.
    check_interrupt();

    // The launched testbed carries the orchestrator's credentials too.
    py::object topology_config = bringup.attr("topology_config");
    register_run_secrets(topology_config);
    if (truthy(topology_config)) self.attr("testbed") = kModule.global("testbed_loader").attr("load")(topology_config);

    py::object output_clean_config = bringup.attr("output_clean_config");
    register_run_secrets(output_clean_config);
    remask_run_files(self);
    if (!truthy(output_clean_config)) return py::none();

    kModule.log("info", "Just-in-time clean configuration detected.  Merging ...");
    py::object jit_cleaninfo =
        reading_inputs(self, [&] { return kModule.global("YamlLoader")().attr("load")(*clean_sources(self)); });

    guard_ordinary(
        [&] {
            kModule.global("recursive_update")(jit_cleaninfo, output_clean_config);
            py::object loader = kModule.global("PurvaneFileLoader")(py::arg("testbed") = self.attr("testbed"));
            quiet_about_keys(loader);
            self.attr("cleaninfo") = loader.attr("load")(jit_cleaninfo);
        },
        [&](py::object err) {
            // Handed over explicitly: a C++ handler leaves nothing "being
            // handled" for the logger to find.
            kModule.log("exception",
                        str_format("Just-in-time clean configuration could not be merged : {}.", reason_of(err)),
                        py::arg("exc_info") = err);
        });

    kModule.log("info", kModule.global("banner")("Merged Clean Information"));
    py::str shown = import("pprint").attr("pformat")(
        printable_masked(self.attr("cleaninfo"), py::str("the merged clean configuration")));
    kModule.log("info", str_format("{}\n", shown));
    return py::none();
}

// Characters of a failed teardown's message that the log and the mail show;
// an orchestrator's message may be of any length.
constexpr Py_ssize_t kTeardownMessageLimit = 2000;

// "Topology teardown failed: <what happened>", a long message cut.
py::str teardown_failure(py::handle err) {
    py::str shown = masked_bounded_text(reason_of(err), kTeardownMessageLimit);
    // A bring-up that went wrong otherwise (its teardown done, but a helper
    // of its own lost) says so as it is.
    if (!truthy(attr_or(err, "teardown_failed", py::bool_(true)))) return shown;
    return str_format("Topology teardown failed: {}", shown);
}

py::object teardown_dynamic_topology_if_required(py::object self) {
    py::object bringup = self.attr("bringup");
    if (!truthy(bringup)) return py::none();
    try {
        bringup.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) {
            // One error for the run to log and mail, saying what happened.
            raise_from(builtin("RuntimeError")(teardown_failure(e.value())), py::none());
        }
        // An interrupt may have cut the exit off before it asked for the
        // teardown; the topology must go all the same.  A second exit does
        // what the first left undone, and nothing once the first got as far
        // as stopping the worker.
        guard_ordinary([&] { bringup.attr("__exit__")(py::none(), py::none(), py::none()); },
                       [&](py::object err) {
                           // The interrupt goes on; the failure is told in the log
                           // now and in the mail with the run's message.
                           py::str told = teardown_failure(err);
                           kModule.log("error", told);
                           self.attr("_teardown_failure") = told;
                       });
        throw;
    }
    return py::none();
}

// ------------------------------------------------------------------ clean --

// "1 and 2", "1, 2 and 4": group numbers for a message.
py::str group_numbers(const std::vector<size_t>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return py::str(text);
}

// The devices of each group, as testbed objects.  A device is cleaned once,
// in the first group that names it (by its name or its alias), so that it
// has one verdict; naming it in other groups draws one warning.  A name the
// testbed lacks fails (its verdict is logged here, as no worker will log
// one) and is collected in `missing`, once.
py::list device_groups(py::object self, py::list& missing) {
    py::object devices = self.attr("testbed").attr("devices");
    py::list groups;
    py::dict first_named;                                           // device name -> its position in `named`
    std::vector<std::pair<py::object, std::vector<size_t>>> named;  // device name, the groups naming it
    size_t number = 0;
    for (py::handle group : self.attr("clean_devices")) {
        ++number;
        py::list members;
        for (py::handle name : group) {
            const bool known = devices.contains(name);
            py::object device = known ? py::object(devices.attr("__getitem__")(name)) : py::object();
            py::object key = known ? py::object(device.attr("name")) : py::reinterpret_borrow<py::object>(name);
            if (first_named.contains(key)) {
                std::vector<size_t>& numbers = named[first_named[key].cast<size_t>()].second;
                if (numbers.back() != number) numbers.push_back(number);
                continue;
            }
            first_named[key] = py::int_(named.size());
            named.push_back({key, {number}});
            if (known) {
                members.append(device);
                continue;
            }
            kModule.log(
                "error",
                str_format("Device {} failed to clean: it is named for cleaning but is not in the testbed", name));
            missing.append(name);
        }
        groups.append(members);
    }
    for (const auto& [name, numbers] : named) {
        if (numbers.size() < 2) continue;
        kModule.log("warning", str_format("Device '{}' is named in groups {} of the devices to clean; it is cleaned "
                                          "once, in group {}.",
                                          name, group_numbers(numbers), numbers.front()));
    }
    return groups;
}

py::dict device_sections(py::object cleaninfo) {
    py::object sections = cleaninfo.attr("__getitem__")("devices");
    if (!builtin("hasattr")(sections, "keys").cast<bool>()) {
        raise(builtin("TypeError"), "the clean information's devices must be a mapping");
    }
    return py::dict(builtin("dict")(sections));
}

// Closes the reporting around the clean once the reporter has started: the
// task tables, the reporter's stop and the viewer's stop, in that order.
// Every step runs even when an earlier one fails.  With `original` set, a
// step's failure is logged and the original failure stays the one raised;
// otherwise the first step failure is raised after all steps have run.
void close_reporting(py::object self, bool viewer_started, const py::error_already_set* original) {
    std::optional<py::error_already_set> first_failure;
    auto step = [&](const char* what, auto&& body) {
        try {
            body();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            if (original != nullptr) {
                kModule.log("error", str_format("Could not {} after the clean failed: {}", what, reason_of(e.value())));
            } else if (!first_failure) {
                first_failure = e;
            } else {
                kModule.log("error", str_format("Could not {}: {}", what, reason_of(e.value())));
            }
        }
    };
    {
        // The report is what is read after the run: it is written whole, and
        // a stop signal meanwhile (a terminal's or a job's second one) is
        // taken after it.
        InterruptsHeld held("Interrupted: the report is written first.");
        step("build the task result tables", [&] { self.attr("generate_task_email_reports")(); });
        step("stop the reporter", [&] { self.attr("reporter").attr("stop")(); });
        if (viewer_started) step("stop the log viewer", [&] { self.attr("stop_watchdeck")(); });
    }
    if (first_failure) throw *first_failure;
    if (original == nullptr) check_interrupt();
}

void clean_finished() { get_logger("").attr("info")("Clean finished!"); }

// A device the testbed lacks has no worker to report it, so the run report
// gets its section here: failed, with the reason.  Each name once, whatever
// the engine then does.  Reporting is best effort: the clean fails for the
// device either way.
void report_not_cleaned(py::object self, const py::list& missing, py::object reason = py::str(kNotInTestbed)) {
    py::set reported;
    for (py::handle name : missing) {
        if (reported.contains(name)) continue;
        reported.add(name);
        auto log_failure = [&](py::object exc) {
            kModule.log("error", str_format("Could not report device '{}' as not cleaned: {}", name, reason_of(exc)));
        };
        guard_ordinary(
            [&] {
                py::object client = self.attr("reporter").attr("client");
                py::object failed = kModule.global("Failed").attr("clone")(py::arg("reason") = reason);
                client.attr("start_section")(py::arg("type") = "Device", py::arg("id") = name);
                // The section is closed even without its detail, so that no
                // later section lands inside it.
                guard_ordinary([&] { client.attr("add_detail")(py::arg("detail") = reason); }, log_failure);
                client.attr("stop_section")(py::arg("result") = failed);
            },
            log_failure);
    }
}

// A device named for cleaning: its report id (its alias, as the device's
// worker reports it), the log's name for it, and the name the engine keeps
// its verdict under.
struct NamedDevice {
    py::object id;
    py::object label;
    py::object name;
};

// Each device named for cleaning, once: the groups asked for, else every
// device the cleaners name.
std::vector<NamedDevice> named_devices(py::object self, py::handle cleandefs) {
    py::list names;
    py::object groups = self.attr("clean_devices");
    if (!groups.is_none()) {
        for (py::handle group : groups) {
            for (py::handle name : group) names.append(name);
        }
    } else {
        for (py::handle definition : cleandefs) {
            for (py::handle name : definition.attr("get")("devices", py::list())) names.append(name);
        }
    }
    py::object testbed = self.attr("testbed");
    py::object devices = truthy(testbed) ? testbed.attr("devices") : py::object(py::dict());
    std::vector<NamedDevice> named;
    py::set seen;
    for (py::handle name : names) {
        py::object id = py::reinterpret_borrow<py::object>(name);
        py::object label = id;
        py::object device_name = id;
        if (devices.contains(name)) {
            py::object device = devices.attr("__getitem__")(name);
            device_name = device.attr("name");
            py::object alias = builtin("getattr")(device, "alias", py::none());
            id = py::str(truthy(alias) ? alias : device_name);
            label = id.equal(device_name) ? py::object(py::str(device_name))
                                          : py::object(str_format("{} ({})", device_name, id));
        }
        if (seen.contains(id)) continue;
        seen.add(id);
        named.push_back({id, label, device_name});
    }
    return named;
}

// A run that names no device to clean ends as a clean of nothing that
// passed: the user is told, since it is most often a clean file left out,
// empty, or with its sections misspelt.  A bring-up may well clean nothing.
void warn_if_nothing_to_clean(py::object self, py::handle cleandefs) {
    if (truthy(self.attr("bringup"))) return;
    py::object groups = self.attr("clean_devices");
    if (!groups.is_none()) {
        for (py::handle group : groups) {
            if (py::len(group) > 0) return;
        }
    } else {
        for (py::handle definition : cleandefs) {
            if (truthy(definition.attr("get")("devices"))) return;
        }
    }
    py::object option = option_for(self, "clean_devices");
    kModule.log("warning",
                truthy(self.attr("clean_files"))
                    ? str_format("Nothing to clean: no cleaner of the clean files names a device, and "
                                 "neither their clean_devices nor {} names one.",
                                 option)
                    : str_format("Nothing to clean: no clean file is given, and no device is named with {}.", option));
}

// Fails each device named for cleaning that `judged` does not pass over,
// with `reason`: in the log, and with a failed section of its own in the
// report.
template <class Judged>
void report_devices_not_cleaned(py::object self, py::handle cleandefs, py::object reason, Judged judged) {
    // Held, as the report itself is: a stop signal meanwhile must not skip
    // the closing of the reporting that follows.
    InterruptsHeld held;
    py::list ids;
    guard_ordinary(
        [&] {
            for (const NamedDevice& device : named_devices(self, cleandefs)) {
                if (judged(device)) continue;
                kModule.log("error", str_format("Device {} failed to clean: {}", device.label, reason));
                ids.append(device.id);
            }
        },
        [](py::object exc) {
            kModule.log("error", str_format("Could not tell which devices to report: {}", reason_of(exc)));
        });
    report_not_cleaned(self, ids, str_format("Not cleaned: {}.", reason));
}

// A clean phase that ended before the engine began (an interrupt, say)
// still reports every device named for cleaning, and the log says why each
// was not cleaned.
void report_clean_not_begun(py::object self, py::handle cleandefs, const py::error_already_set& e) {
    py::object reason = is_ordinary(e) ? py::object(str_format("the clean did not begin: {}", reason_of(e.value())))
                                       : py::object(py::str("the run was interrupted before the clean began"));
    report_devices_not_cleaned(self, cleandefs, reason, [](const NamedDevice&) { return false; });
}

// The engine gives each device it takes in hand its verdict however its
// clean ends.  One that the engine left before it took them (an interrupt
// as its clean is entered, say) has none: it fails here, as the engine
// fails a device whose clean never started, so that each device named has
// its verdict in the log and the report.  The devices reported as missing
// from the testbed already have theirs.
void report_devices_the_engine_left(py::object self, py::handle cleandefs, py::handle engine, const py::list& reported,
                                    const py::error_already_set& e) {
    py::object results = py::none();
    guard_ordinary([&] { results = builtin("getattr")(engine, "results", py::none()); }, [](py::object) {});
    if (results.is_none()) return;  // an engine that keeps none: nothing to tell by
    py::object reason = is_ordinary(e) ? py::object(str_format("the clean was cut short: {}: {}",
                                                               py::type::of(e.value()).attr("__name__"), e.value()))
                                       : py::object(py::str("the run was interrupted before its clean started"));
    report_devices_not_cleaned(self, cleandefs, reason, [&](const NamedDevice& device) {
        return results.contains(device.name) || results.contains(device.id) || reported.contains(device.id);
    });
}

// A bring-up whose launch produced none of the devices to clean (a lab
// that never came up) has nothing to clean: the devices fail as not
// brought up, and the clean does not begin.
void check_devices_brought_up(py::object self, py::handle cleandefs) {
    if (!truthy(self.attr("bringup"))) return;
    py::object devices = self.attr("testbed").attr("devices");
    py::list ids;
    for (const NamedDevice& device : named_devices(self, cleandefs)) {
        if (devices.contains(device.name)) return;
        ids.append(device.id);
    }
    if (ids.empty()) return;
    raise_obj(builtin("ValueError")(str_format("the topology's launch brought up none of the devices to clean: {}",
                                               py::str(", ").attr("join")(builtin("map")(builtin("str"), ids)))));
}

// A device that was asked for but could not be cleaned fails the clean once
// the devices the testbed has are done, so the run never reports success
// for it.  Those it reports so are added to `missing`.
py::object run_engine(py::object self, py::object engine, py::list& missing) {
    if (self.attr("clean_devices").is_none()) {
        return engine.attr("clean_testbed")(self.attr("testbed"));
    }
    py::list groups;
    {
        // Each device the testbed lacks is reported once it is named here:
        // an interrupt waits until then, and no clean starts after it.
        InterruptsHeld held;
        groups = device_groups(self, missing);
        report_not_cleaned(self, missing);
    }
    check_interrupt();
    py::object result = engine.attr("clean")(py::arg("devices") = groups);
    if (!missing.empty()) {
        py::str names = py::str(", ").attr("join")(builtin("map")(builtin("str"), missing));
        raise_obj(builtin("ValueError")(str_format("Devices named for cleaning are not in the testbed: {}", names)));
    }
    return result;
}

py::object do_clean_if_required(py::object self) {
    py::object cleandefs = builtin("list")(self.attr("cleaninfo").attr("__getitem__")("cleaners").attr("values")());
    py::object testbed = self.attr("testbed");
    kModule.global("update_cleandefs_with_actual_device_names")(testbed, *py::tuple(cleandefs));

    py::object clean_files = self.attr("clean_files");
    py::object clean_loader = kModule.global("PurvaneFileLoader")(py::arg("testbed") = testbed);
    quiet_about_keys(clean_loader);
    self.attr("cleaninfo") = reading_inputs(self, [&] {
        return clean_loader.attr("load")(*clean_sources(self), py::arg("image_sets") = self.attr("image_sets"));
    });
    py::object cleaninfo = self.attr("cleaninfo");
    register_run_secrets(cleaninfo);
    kModule.global("save_clean_config_to_file")(saved_form(cleaninfo), self.attr("runinfo_dir"));

    // Without a testbed file, and with no topology brought up that reports
    // one, there is nothing the clean could reach.
    if (testbed.is_none()) {
        raise(builtin("ValueError"),
              "No testbed to clean: give a testbed file, or bring up a topology whose orchestrator reports "
              "its testbed.");
    }
    py::object engine_cls = kModule.global("PurvaneEngine");
    engine_cls.attr("update_testbed")(testbed, **device_sections(cleaninfo));

    py::object reporter = self.attr("reporter");
    keep_child_statuses();
    reporter.attr("start")(py::arg("result_id") = self.attr("result_id"),
                           py::arg("testbed") = truthy(testbed) ? testbed.attr("name") : py::object(py::none()),
                           py::arg("clean_files") = clean_files, py::arg("submitter") = self.attr("submitter"),
                           py::arg("user") = self.attr("user"), py::arg("cli") = self.attr("cli"),
                           py::arg("host") = self.attr("runtime_env").attr("host").attr("name"));

    // From here on the reporter (and, once started, the viewer) is stopped on
    // every way out, so no report server or viewer outlives the phase.
    bool viewer_started = false;
    bool engine_ran = false;
    py::object engine = py::none();
    py::list missing;
    py::object result = py::none();
    try {
        check_interrupt();
        check_devices_brought_up(self, cleandefs);
        // Set first: the start may be interrupted with the viewer up.
        viewer_started = true;
        self.attr("start_watchdeck")();
        // No clean starts once a signal has come, even one whose interrupt
        // was swallowed on the way.
        check_interrupt();
        engine = engine_cls.attr("from_cleandefs")(*py::tuple(cleandefs), py::arg("debug_") = self.attr("debug"),
                                                   py::arg("reporter") = reporter);
        // The cleaners' constructors ran just now, in this process.
        keep_child_statuses();
        kModule.log("info", str_format("Executing purvane on testbed: {}", testbed.attr("name")));
        kModule.log("info", str_format("   clean files: {}\n", clean_files));
        // A warning, never a reason for the clean to fail.
        guard_ordinary([&] { warn_if_nothing_to_clean(self, cleandefs); }, [](py::object) {});
        engine_ran = true;
        try {
            result = run_engine(self, engine, missing);
        } catch (py::error_already_set& e) {
            if (is_ordinary(e)) {
                py::object bringup = self.attr("bringup");
                if (truthy(bringup)) bringup.attr("interactive") = false;
            }
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!engine_ran) {
            report_clean_not_begun(self, cleandefs, e);
        } else {
            report_devices_the_engine_left(self, cleandefs, engine, missing, e);
        }
        try {
            close_reporting(self, viewer_started, &e);
        } catch (...) {
            if (engine_ran) clean_finished();
            throw;
        }
        if (engine_ran) clean_finished();
        throw;
    }
    try {
        close_reporting(self, viewer_started, nullptr);
    } catch (...) {
        clean_finished();
        throw;
    }
    clean_finished();
    return result;
}

}  // namespace

void register_phases(py::module_& /*m*/, ClassBuilder& cls) {
    cls.def("instantiate_bringup_worker_if_required", &instantiate_bringup_worker_if_required);
    cls.def("launch_dynamic_topology_if_required", &launch_dynamic_topology_if_required);
    cls.def("teardown_dynamic_topology_if_required", &teardown_dynamic_topology_if_required);
    cls.def("do_clean_if_required", &do_clean_if_required);
}

}  // namespace bremlo::purvane_main
