// PurvaneMain's constructor: options into attributes, the run directory and
// logging, the environment record, the testbed, the file copies, the clean
// information and the bring-up manager.
#include <array>
#include <optional>
#include <utility>

#include "paths.hpp"
#include "purvane_main.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

enum class Dflt { None, False, True, Colon, Info };

struct Param {
    const char* name;
    Dflt dflt;
};

constexpr std::array<Param, 24> kParams = {{
    {"testbed_file", Dflt::None},
    {"clean_files", Dflt::None},
    {"clean_devices", Dflt::None},
    {"loglevel", Dflt::Info},
    {"logdir", Dflt::None},
    {"no_logdir", Dflt::None},
    {"orchestrator", Dflt::None},
    {"debug", Dflt::False},
    {"no_mail", Dflt::False},
    {"commandline", Dflt::False},
    {"device_image_deprecated", Dflt::None},
    {"os_image_deprecated", Dflt::None},
    {"clean_separator", Dflt::Colon},
    {"device_image", Dflt::None},
    {"os_image", Dflt::None},
    {"group_image", Dflt::None},
    {"platform_image", Dflt::None},
    {"legacy", Dflt::True},
    {"parser", Dflt::None},
    {"no_upload", Dflt::False},
    {"runinfo_dir", Dflt::None},
    {"archive_dir", Dflt::None},
    {"no_archive_subdir", Dflt::False},
    {"skip_teardown", Dflt::False},
}};

// Parameters that configure the parsers rather than the run.
bool is_parser_param(std::string_view name) { return name == "commandline" || name == "legacy" || name == "parser"; }

// The constructor's arguments by name: positional ones in parameter order,
// then keywords; the rest take their defaults.  Unknown keywords are
// accepted and ignored.
py::dict bind_params(const py::args& args, const py::kwargs& kwargs, long info_level) {
    if (args.size() > kParams.size()) {
        raise(builtin("TypeError"), "PurvaneMain() takes at most " + std::to_string(kParams.size()) +
                                        " positional arguments (" + std::to_string(args.size()) + " given)");
    }
    py::dict bound;
    for (size_t i = 0; i < kParams.size(); ++i) {
        const Param& p = kParams[i];
        bool positional = i < args.size();
        if (kwargs.contains(p.name)) {
            if (positional)
                raise(builtin("TypeError"),
                      std::string("PurvaneMain() got multiple values for argument '") + p.name + "'");
            bound[p.name] = kwargs[p.name];
        } else if (positional) {
            bound[p.name] = args[i];
        } else {
            switch (p.dflt) {
                case Dflt::None: bound[p.name] = py::none(); break;
                case Dflt::False: bound[p.name] = py::bool_(false); break;
                case Dflt::True: bound[p.name] = py::bool_(true); break;
                case Dflt::Colon: bound[p.name] = py::str(":"); break;
                case Dflt::Info: bound[p.name] = py::int_(info_level); break;
            }
        }
    }
    return bound;
}

py::object joined_masked_argv() {
    std::string cli;
    for (const auto& word : mask_secret_args(current_argv())) {
        if (!cli.empty()) cli += ' ';
        cli += word;
    }
    return text_from(cli);
}

void store_initial_state(py::object self, const py::dict& bound) {
    // Taken before any user code runs: the paths the user gives are read
    // from here, wherever the process goes later.
    self.attr("_start_dir") = current_folder();
    for (const auto& p : kParams) {
        if (!is_parser_param(p.name)) py::setattr(self, p.name, bound[p.name]);
    }
    py::object login = login_name();
    self.attr("testbed") = py::none();
    self.attr("bringup") = py::none();
    self.attr("help_requested") = false;
    self.attr("reporter") = py::none();
    // The command line as recorded in the report: tokens masked.
    self.attr("cli") = joined_masked_argv();
    self.attr("submitter") = login;
    self.attr("user") = login;
    // A new run: the secrets of an earlier one in this process are not
    // this run's, and log records are masked from here on.
    forget_run_secrets();
    install_log_masking();
    self.attr("result_id") = py::none();
    self.attr("tmplogdir") = py::none();
    self.attr("runtime_env") = kModule.global("get_runtime_env")();
    self.attr("watchdeck") = false;
    for (const char* name : {"watchdeck_host", "watchdeck_port", "watchdeck_callback_url", "watchdeck_callback_token",
                             "image_sets", "task_details", "task_summary"}) {
        py::setattr(self, name, py::none());
    }
}

void copy_onto(py::object self, py::handle mapping) {
    for (auto item : mapping.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::setattr(self, kv[0], kv[1]);
    }
}

bool argv_has_word(std::string_view word) {
    for (const auto& w : current_argv()) {
        if (w == word) return true;
    }
    return false;
}

bool names_a_device(py::handle groups) {
    if (!py::isinstance<py::list>(groups) && !py::isinstance<py::tuple>(groups)) return truthy(groups);
    for (py::handle group : groups) {
        if (names_a_device(group)) return true;
    }
    return false;
}

// A device selection given on the command line that names no device (no
// names, '', ',' or '[]', as an empty shell variable gives) would clean
// nothing and report success: it is refused like any other bad command
// line, before the run starts.  Text that cannot be read at all is refused
// later, naming the text.
void refuse_empty_selection(py::object self, py::handle local_cliargs) {
    if (!local_cliargs.contains("clean_devices")) return;
    py::object given = local_cliargs["clean_devices"];
    if (given.is_none()) return;
    std::optional<py::object> groups =
        guard_ordinary([&]() -> std::optional<py::object> { return kModule.global("validate_clean_devices")(given); },
                       [](py::object) -> std::optional<py::object> { return std::nullopt; });
    if (!groups || names_a_device(*groups)) return;
    py::str message = str_format(
        "argument {}: names no device; name the devices to clean, or leave the option out to clean every "
        "device of the testbed",
        option_for(self, "clean_devices"));
    // The parsers raise their own error for a rejected command line.
    self.attr("local_parser").attr("error")(message);
    raise(builtin("ValueError"), str_of(message));
}

// Steps before the guard: parsers, first parse, image sets, the run
// directory's name and logging.  Their failures leave the constructor.
void prepare(py::object self, const py::dict& bound) {
    py::object commandline = bound["commandline"];
    py::object legacy = bound["legacy"];
    py::object given_parser = bound["parser"];
    if (truthy(given_parser)) {
        self.attr("local_parser") = given_parser;
        self.attr("parser") = self.attr("configure_parser")(commandline, legacy);
    } else {
        self.attr("local_parser") = self.attr("configure_local_parser")(commandline, legacy);
        self.attr("parser") = self.attr("configure_parser")(commandline, legacy);
        self.attr("_update_local_help")();
    }

    py::object local_cliargs = kModule.global("parse_cli_args")(self.attr("local_parser"));
    self.attr("local_cliargs") = local_cliargs;
    // The shell splits "[[dev1, dev2], dev3]" into several words.
    if (local_cliargs.contains("clean_devices") && truthy(local_cliargs["clean_devices"])) {
        local_cliargs["clean_devices"] = py::str(" ").attr("join")(local_cliargs["clean_devices"]);
    }
    refuse_empty_selection(self, local_cliargs);
    self.attr("image_sets") = kModule.global("get_image_sets")(local_cliargs);
    copy_onto(self, local_cliargs);

    if (!truthy(self.attr("debug")) && argv_has_word("-pdb")) self.attr("debug") = true;
    if (truthy(self.attr("logdir"))) {
        kModule.log("warning", "DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead");
        self.attr("runinfo_dir") = self.attr("logdir");
    }
    if (truthy(self.attr("runinfo_dir"))) {
        py::object name = kModule.global("get_time")().attr("strftime")(kModule.global("DEFAULT_DIR_FORMAT"));
        self.attr("runinfo_dir") = kModule.global("os").attr("path").attr("join")(self.attr("runinfo_dir"), name);
        // The run directory this run names itself, as the user would write
        // it: it is made anew (configure_logging), never shared.
        self.attr("_named_run_dir") = self.attr("runinfo_dir");
    }
    // The run's folders are handed to the reporter, the file servers, the
    // viewer and the archive, which may work after user code has moved.
    for (const char* folder : {"runinfo_dir", "archive_dir"}) {
        py::setattr(self, folder, start_path(self, self.attr(folder)));
    }
    self.attr("configure_logging")();
}

bool keeps_run_dir(py::object self) { return !truthy(self.attr("no_logdir")) && truthy(self.attr("runinfo_dir")); }

// The copies' names in the run directory, with their sources.
std::vector<std::pair<py::object, std::string>> input_copies(py::object self) {
    std::vector<std::pair<py::object, std::string>> copies;
    py::object testbed_file = self.attr("testbed_file");
    if (truthy(testbed_file)) copies.emplace_back(testbed_file, "testbed.static.yaml");
    py::object clean_files = self.attr("clean_files");
    if (!py::isinstance<py::list>(clean_files) || py::len(clean_files) == 0) return copies;
    py::list files = clean_files;
    for (size_t i = 0; i < files.size(); ++i) {
        copies.emplace_back(files[i], files.size() == 1 ? std::string("testbed.clean.yaml")
                                                        : "testbed.clean" + std::to_string(i + 1) + ".yaml");
    }
    return copies;
}

void copy_input_files(py::object self) {
    py::object path = kModule.global("os").attr("path");
    py::object runinfo_dir = self.attr("runinfo_dir");
    // Every copy is read (and its secrets registered) before any is
    // written, so each masks the secrets of the others too.  A copy whose
    // input was scanned is planned: its secret values replaced in its text.
    // Any other is written from its loaded document, as is one whose plan
    // could not be made.
    struct Prepared {
        py::object plan;
        InputCopy copy;
    };
    std::vector<Prepared> prepared;
    std::vector<std::pair<py::object, std::string>> sources;
    for (auto& [source, name] : input_copies(self)) {
        py::object scanned = take_scanned_input(self, source);
        if (scanned.is_none()) {
            // An input that cannot be read has no copy: its loader reports it.
            std::optional<py::bytes> raw =
                guard_ordinary([&] { return std::optional<py::bytes>(read_input(self, source)); },
                               [](py::object) { return std::optional<py::bytes>(); });
            if (!raw) continue;
            scanned = have_run_secrets() ? scan_yaml_text(*raw) : py::object(py::none());
            if (scanned.is_none()) scanned = *raw;
        }
        sources.emplace_back(source, name);
        if (PyBytes_Check(scanned.ptr())) {
            prepared.push_back({py::none(), prepare_copy(scanned, source)});
        } else {
            prepared.push_back({scanned, InputCopy{py::bytes(), py::none(), py::none()}});
        }
    }
    // Each copy is written under a hidden name and renamed when done, so
    // no unmasked or half-written copy is ever there, whatever stops the
    // run meanwhile.  Each plan is let go once its copy is written.
    for (size_t i = 0; i < prepared.size(); ++i) {
        py::object plan = std::exchange(prepared[i].plan, py::none());
        InputCopy copy = std::exchange(prepared[i].copy, InputCopy{py::bytes(), py::none(), py::none()});
        py::handle origin = sources[i].first;
        py::bytes masked = plan.is_none() ? masked_copy_bytes(copy, origin) : planned_copy(plan, [&](py::bytes raw) {
            return masked_copy_bytes(prepare_copy(raw, origin), origin);
        });
        replace_file(path.attr("join")(runinfo_dir, sources[i].second), masked);
    }
}

py::object clean_devices_source(py::object self) {
    py::object given = self.attr("clean_devices");
    if (!given.is_none()) return given;
    py::object cleaninfo = self.attr("cleaninfo");
    if (truthy(cleaninfo) && cleaninfo.contains("clean_devices")) {
        py::object from_files = cleaninfo["clean_devices"];
        if (!from_files.is_none()) return py::str(from_files);
    }
    return py::none();
}

void log_pretty(const char* level, const char* title, py::handle mapping, py::handle origin, const char* tail) {
    py::object log_fn = kModule.logger().attr(level);
    log_fn(kModule.global("banner")(title));
    log_fn(py::str(kModule.global("pprint").attr("pformat")(printable_masked(mapping, origin))) + py::str(tail));
}

// What the clean information was loaded from, for messages.
py::str clean_files_origin(py::object self) {
    py::list names;
    py::object clean_files = self.attr("clean_files");
    if (truthy(clean_files)) {
        for (auto f : clean_files) names.append(py::str(f));
    }
    return str_format("the clean information from {}", py::str(", ").attr("join")(names));
}

// A testbed whose document contains itself or whose aliases expand without
// bound is refused here, before anything walks or prints it.
void check_testbed(py::object self) {
    py::object testbed = self.attr("testbed");
    if (testbed.is_none()) return;
    std::optional<py::object> raw = optional_attr(testbed, "raw_config");
    if (raw) check_document(*raw, self.attr("testbed_file"));
}

// Names and aliases of the testbed's devices.
py::set testbed_device_names(py::handle testbed) {
    py::set names;
    for (auto item : testbed.attr("devices").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        names.add(kv[0]);
        py::object alias = attr_or(kv[1], "alias", py::none());
        if (truthy(alias) && py::isinstance<py::str>(alias)) names.add(alias);
    }
    return names;
}

// Command-line images that reach no device are otherwise dropped by the
// loader without a word: an entry without images (a JSON null), and a
// device entry for a device the testbed lacks.  A bring-up brings its
// devices only at launch, so device names are checked only without one.
void warn_unreachable_cli_images(py::object self) {
    py::object image_sets = self.attr("image_sets");
    if (!py::isinstance<py::list>(image_sets)) return;
    py::object testbed = self.attr("testbed");
    std::optional<py::set> known;
    if (truthy(testbed) && self.attr("bringup").is_none()) known = testbed_device_names(testbed);
    for (py::handle image_set : image_sets) {
        if (!py::isinstance<py::dict>(image_set)) continue;
        for (const char* level : {"os", "platform", "group", "device"}) {
            py::object entries = image_set.attr("get")(level);
            if (!py::isinstance<py::dict>(entries)) continue;
            for (auto [name, images] : py::reinterpret_borrow<py::dict>(entries)) {
                if (images.is_none()) {
                    kModule.log("warning", str_format("Command-line images for {} {!r} are null; the entry is ignored.",
                                                      level, name));
                } else if (std::string_view(level) == "device" && known && !known->contains(name)) {
                    kModule.log("warning", str_format("Command-line images for device {!r} are ignored: the testbed "
                                                      "has no device of that name or alias.",
                                                      name));
                }
            }
        }
    }
}

// The clean-file option given more than once keeps the files of its last
// use only, as any repeated option does.  The files it replaced are named,
// since their devices would otherwise fail with no word of why.
void warn_replaced_clean_files(py::object self) {
    py::object flag = option_for(self, "clean_files");
    if (!truthy(flag.attr("startswith")("-"))) return;  // a run without the clean-file option
    py::object parser = kModule.global("ArgvQuotingParser")(py::arg("add_help") = false);
    parser.attr("add_argument")(flag, py::arg("dest") = "uses", py::arg("nargs") = "+", py::arg("action") = "append");
    py::object uses = kModule.global("parse_cli_args")(parser).attr("get")("uses");
    if (uses.is_none() || py::len(uses) < 2) return;
    py::list replaced;
    for (py::handle files : uses[py::slice(0, -1, 1)]) {
        for (py::handle file : files) replaced.append(file);
    }
    py::object join = py::str(", ").attr("join");
    kModule.log("warning", str_format("{} is given {} times: only the files of its last use are read ({}), not {}; "
                                      "name every clean file after one {}",
                                      flag, py::len(uses), join(uses[py::int_(-1)]), join(replaced), flag));
}

// Steps under the guard: environment record to the bring-up manager.
void build(py::object self) {
    bool help = truthy(self.attr("help_requested"));
    if (keeps_run_dir(self)) self.attr("write_env_file")();

    py::object cliargs = help ? py::dict() : kModule.global("parse_cli_args")(self.attr("parser"));
    self.attr("cliargs") = cliargs;
    copy_onto(self, cliargs);
    if (!help) warn_replaced_clean_files(self);
    if (!help) log_pretty("debug", "cli_options", cliargs, py::str("the command-line options"), "");
    if (!help) check_input_files(self);
    if (!help) register_input_file_secrets(self);
    // The copies are made of the bytes just read, before the testbed loads:
    // the run holds no input's text while it loads it.  Secrets that come
    // to light later mask them again (remask_run_files).
    if (keeps_run_dir(self) && !help) copy_input_files(self);

    // A document the loaders take may still be too deep for a walk after
    // them (a deep copy, printing, saving): such an error names the file.
    py::object testbed_file = self.attr("testbed_file");
    naming_origin_of_depth_error(testbed_file, [&] {
        self.attr("testbed") = kModule.global("testbed_loader").attr("load")(loader_source(self, testbed_file));
        register_testbed_secrets(self.attr("testbed"));
    });
    naming_origin_of_depth_error(testbed_file, [&] { check_testbed(self); });

    if (truthy(self.attr("device_image_deprecated"))) {
        kModule.log("warning", "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    }
    if (truthy(self.attr("os_image_deprecated"))) {
        kModule.log("warning", "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
    }

    py::str clean_origin = clean_files_origin(self);
    naming_origin_of_depth_error(clean_origin, [&] {
        py::object loader = kModule.global("PurvaneFileLoader")(py::arg("testbed") = self.attr("testbed"));
        if (help) quiet_about_keys(loader);
        self.attr("cleaninfo") =
            loader.attr("load")(*clean_sources(self), py::arg("image_sets") = self.attr("image_sets"));
        register_run_secrets(self.attr("cleaninfo"));

        if (keeps_run_dir(self) && !help) {
            // The saved form is a masked copy: cleaninfo itself is never touched.
            kModule.global("save_clean_config_to_file")(saved_form(self.attr("cleaninfo")), self.attr("runinfo_dir"));
        }
    });
    self.attr("clean_devices") = kModule.global("validate_clean_devices")(clean_devices_source(self));
    self.attr("instantiate_bringup_worker_if_required")();
    if (!help) warn_unreachable_cli_images(self);

    if (help) {
        kModule.global("parse_cli_args")(self.attr("parser"));
        exit_process(0);
    }
    if (keeps_run_dir(self)) remask_run_files(self);
    naming_origin_of_depth_error(
        clean_origin, [&] { log_pretty("info", "Clean Information", self.attr("cleaninfo"), clean_origin, "\n"); });
}

py::object report(py::handle exc) {
    return while_handling(exc, [&] { return kModule.global("process_exception")(exc, py::arg("send_email") = false); });
}

// A failure after logging is up: report it, still deliver the results, clean
// up and end the process with status 1.
[[noreturn]] void fail_construction(py::object self, py::object exc) {
    // The files written before the failure (env.txt, the copies) are masked
    // by every secret known by now, before the run directory is kept.
    guard_ordinary([&] { remask_run_files(self); }, [&](py::object remask_exc) { report(remask_exc); });
    report(exc);
    try {
        guard_ordinary([&] { self.attr("upload_results_to_zandery_if_required")(); },
                       [&](py::object upload_exc) { report(upload_exc); });
    } catch (...) {
        self.attr("cleanup")();
        throw;
    }
    self.attr("cleanup")();
    exit_process(1);
}

}  // namespace

void register_construct(py::module_& /*m*/, ClassBuilder& cls) {
    long info_level = import("logging").attr("INFO").cast<long>();
    cls.def("__init__", [info_level](py::object self, py::args args, py::kwargs kwargs) {
        py::dict bound = bind_params(args, kwargs, info_level);
        store_initial_state(self, bound);
        prepare(self, bound);
        try {
            guard_ordinary([&] { reading_inputs(self, [&] { build(self); }); },
                           [&](py::object exc) { fail_construction(self, exc); });
        } catch (py::error_already_set& e) {
            // An interrupt still leaves the run directory archived.
            if (e.matches(PyExc_KeyboardInterrupt)) {
                take_interrupt();
                guard_ordinary([&] { ensure_archive(self); }, [](py::object) {});
            }
            throw;
        }
    });
}

}  // namespace bremlo::purvane_main
