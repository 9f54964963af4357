// Run logging: warning routing, console colours, the run directory (or a
// temporary log directory), the task log, the run reporter and the levels;
// the environment record; removal of the temporary log directory.
#include "purvane_main.hpp"
#include "run_secrets.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kDeprecationModules = "(bremlo\\..*|torvyn\\..*)";

// Console handlers (stdout or stderr streams) are coloured.
bool is_console(py::handle handler) {
    if (!has_attr(handler, "stream")) return false;
    py::object stream = handler.attr("stream");
    if (!has_attr(stream, "name")) return false;
    std::string name = str_of(stream.attr("name"));
    return name.find("stdout") != std::string::npos || name.find("stderr") != std::string::npos;
}

// A stream that fails on such characters, or passes their raw bytes on
// (the C locale's console); any other choice of the user's stands.
bool fails_or_passes_raw(py::handle errors) {
    return py::isinstance<py::str>(errors) &&
           (py::str(errors).equal(py::str("strict")) || py::str(errors).equal(py::str("surrogateescape")));
}

// Makes the run directory.  One that the run has named itself (the
// constructor's time-stamped name) is made anew, so that another run that
// started at the same instant (a coarse or frozen clock) never shares it:
// on a clash the next free name is taken.  Returns the line that says so,
// or None.  Any other path is used as it is, and made when missing.
py::object make_run_directory(py::object self) {
    py::object os = kModule.global("os");
    py::object path = self.attr("runinfo_dir");
    py::object named = attr_or(self, "_named_run_dir", py::none());
    if (named.is_none() || !start_path(self, named).equal(path)) {
        os.attr("makedirs")(path, py::arg("exist_ok") = true);
        return py::none();
    }
    os.attr("makedirs")(os.attr("path").attr("dirname")(path), py::arg("exist_ok") = true);
    for (long n = 0;; ++n) {
        py::object candidate = n == 0 ? path : py::object(str_format("{}-{}", path, n));
        try {
            os.attr("mkdir")(candidate);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        if (n == 0) return py::none();
        self.attr("runinfo_dir") = candidate;
        return str_format("Run directory {} is taken by another run; this run uses {}", named,
                          str_format("{}-{}", named, n));
    }
}

// The log file that the run under way pointed the task log at (None: no
// run has), shared by the runs nested in this process, and by those of a
// process forked from it.  Never freed: it may outlive the interpreter.
py::object& run_task_log() {
    static auto* file = new py::object(py::none());
    return *file;
}

py::object task_log_handler() { return kModule.global("managed_handlers").attr("tasklog"); }

bool attached_to_root(py::handle handler) {
    py::list handlers(root_logger().attr("handlers"));
    for (auto attached : handlers) {
        if (attached.is(handler)) return true;
    }
    return false;
}

void configure_logging(py::object self) {
    py::object warnings = kModule.global("warnings");
    warnings.attr("enable_warnings_to_log")();
    warnings.attr("enable_deprecation_warnings")(py::arg("module") = kDeprecationModules);

    py::object root = root_logger();
    py::list handlers(root.attr("handlers"));
    for (auto handler : handlers) {
        if (!is_console(handler)) continue;
        handler.attr("setFormatter")(kModule.global("ColouredScreenFormatter")());
        escape_unwritable_text(handler.attr("stream"));
    }

    py::object clash = py::none();
    if (!truthy(self.attr("help_requested"))) {
        py::object path = kModule.global("os").attr("path");
        if (truthy(self.attr("no_logdir")) || !truthy(self.attr("runinfo_dir"))) {
            self.attr("tmplogdir") = kModule.global("TemporaryDirectory")(py::arg("prefix") = "purvane");
            self.attr("runinfo_dir") = py::none();
        } else {
            clash = make_run_directory(self);
        }
        py::object logdir =
            truthy(self.attr("runinfo_dir")) ? self.attr("runinfo_dir") : self.attr("tmplogdir").attr("name");
        py::object logfile = path.attr("join")(logdir, "Purvane.log");
        py::object tasklog = task_log_handler();
        tasklog.attr("changeFile")(logfile);
        run_task_log() = logfile;
        root.attr("addHandler")(tasklog);
        self.attr("reporter") =
            kModule.global("PurvaneReporter")(py::arg("directory") = logdir, py::arg("logfile") = logfile);
    }

    py::object level = self.attr("loglevel");
    if (py::isinstance<py::str>(level)) level = level.attr("upper")();
    root.attr("setLevel")(level);
    get_logger("asyncio").attr("setLevel")(import("logging").attr("WARNING"));
    if (!clash.is_none()) kModule.log("info", clash);
}

void write_env_file(py::object self) {
    kModule.global("check_bremlo_version")();
    if (truthy(self.attr("help_requested"))) return;
    py::object path = kModule.global("os").attr("path").attr("join")(self.attr("runinfo_dir"), "env.txt");
    // The writers fill a buffer that reaches the file masked (run secrets,
    // URL passwords such as a proxy's), as far as they got.  The file is
    // written under a hidden name and renamed when complete: a write that
    // fails (a full disk) leaves no env.txt cut short.
    py::object buffer = import("io").attr("StringIO")();
    auto write_masked = [&] {
        replace_file(path, mask_text(buffer.attr("getvalue")()).attr("encode")("utf-8", kEscapeErrors));
    };
    try {
        kModule.global("write_runtime_values")(py::arg("fh") = buffer,
                                               py::arg("runtime_env") = self.attr("runtime_env"));
        kModule.global("write_env_variables")(py::arg("fh") = buffer);
        kModule.global("write_pip_pkgs")(py::arg("fh") = buffer);
        kModule.global("write_tcl_pkgs")(py::arg("fh") = buffer);
    } catch (py::error_already_set& e) {
        // The writer's failure is the one the caller sees.
        guard_ordinary(write_masked, [](py::object) {});
        throw;
    }
    write_masked();
}

void cleanup(py::object self) {
    py::object tmplogdir = self.attr("tmplogdir");
    if (!tmplogdir.is_none()) tmplogdir.attr("cleanup")();
}

}  // namespace

py::str escaped_text(py::handle text) {
    return py::str(text).attr("encode")("utf-8", kEscapeErrors).attr("decode")("utf-8");
}

namespace {

// The streams switched while a StreamsRestored lives, with the handling each
// had, in the order they were switched.
std::vector<std::pair<py::object, py::object>>* switched_streams = nullptr;

}  // namespace

void escape_unwritable_text(py::handle stream) {
    guard_ordinary(
        [&] {
            py::object errors = attr_or(stream, "errors", py::none());
            if (has_attr(stream, "reconfigure") && fails_or_passes_raw(errors)) {
                stream.attr("reconfigure")(py::arg("errors") = kEscapeErrors);
                if (switched_streams != nullptr) {
                    switched_streams->emplace_back(py::reinterpret_borrow<py::object>(stream), errors);
                }
            }
        },
        [](py::object) {});
}

StreamsRestored::StreamsRestored() {
    if (switched_streams == nullptr) switched_streams = &switched_;
}

StreamsRestored::~StreamsRestored() {
    if (switched_streams != &switched_) return;
    switched_streams = nullptr;
    // Never raising out of a destructor: a stream that cannot take it back
    // (a console gone, whose flush fails) is left as it is.
    py::error_scope keep_pending;
    for (auto it = switched_.rbegin(); it != switched_.rend(); ++it) {
        auto& [stream, errors] = *it;
        try {
            // One that someone switched again meanwhile is theirs.
            if (py::str(kEscapeErrors).equal(attr_or(stream, "errors", py::none()))) {
                stream.attr("reconfigure")(py::arg("errors") = errors);
            }
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
}

TaskLogRestored::TaskLogRestored() : previous_(run_task_log()) {
    guard_ordinary([&] { attached_ = attached_to_root(task_log_handler()); }, [](py::object) {});
}

TaskLogRestored::~TaskLogRestored() {
    // This run pointed it nowhere (help, or a failure before its logging).
    if (run_task_log().is(previous_)) return;
    run_task_log() = previous_;
    // Never raising out of a destructor: a log file that cannot be opened
    // again leaves the task log where it is.
    py::error_scope keep_pending;
    try {
        py::object tasklog = task_log_handler();
        if (!previous_.is_none()) {
            tasklog.attr("changeFile")(previous_);
            root_logger().attr("addHandler")(tasklog);
        } else if (!attached_) {
            root_logger().attr("removeHandler")(tasklog);
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void register_logging(py::module_& /*m*/, ClassBuilder& cls) {
    cls.def("write_env_file", &write_env_file).def("configure_logging", &configure_logging).def("cleanup", &cleanup);
}

}  // namespace bremlo::purvane_main
