// Shared declarations of the purvane_main module: the clean orchestrator
// (entry, construction, options, logging, bring-up and clean phases) and the
// run results (archive, uploads, e-mail).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attrs.hpp"
#include "module_context.hpp"
#include "paths.hpp"

namespace bremlo::purvane_main {

namespace py = pybind11;

// The module's name, its globals and its logger (the module global
// `logger`, read at every call).
inline constexpr ModuleContext kModule{"bremlo.purvane.purvane_main"};

// The root logger.
inline py::object root_logger() { return import("logging").attr("getLogger")(); }

// Imported names, optional plug-ins and the module constants (setup.cpp).
// Runs first: everything else reads these globals.
void register_setup(py::module_& m);

// add_parser_arguments and the two parsers with the merged help (options.cpp).
void register_options(py::module_& m, ClassBuilder& cls);

// The constructor (construct.cpp).
void register_construct(py::module_& m, ClassBuilder& cls);

// configure_logging, write_env_file and cleanup (logging.cpp).
void register_logging(py::module_& m, ClassBuilder& cls);

// start_watchdeck and stop_watchdeck (viewer.cpp).
void register_viewer(py::module_& m, ClassBuilder& cls);

// PurvaneMain.run and the module function main (entry.cpp).
void register_entry(py::module_& m, ClassBuilder& cls);

// Bring-up and clean phases of PurvaneMain (phases.cpp).
void register_phases(py::module_& m, ClassBuilder& cls);

// Archive, results and log-archive uploads, task tables, e-mails and
// process_exception (results.cpp).
void register_results(py::module_& m, ClassBuilder& cls);

// Refuses a testbed or clean file that is not a regular file, naming the
// option and the path (inputs.cpp).
void check_input_files(py::object self);

// The flag of the option with destination `dest` as this command spells it
// (`-clean_devices` or `--clean-devices`); `dest` itself when the local
// parser has no such option (inputs.cpp).
py::object option_for(py::object self, const char* dest);

// A path the user gave (a folder, a testbed or clean file), taken from the
// folder where the run started (`_start_dir`, kept by the constructor): what
// the run reads and writes stays where the user meant, wherever user code
// moves the process meanwhile.  Messages name the path as it was given
// (inputs.cpp).  start_path (paths.hpp) takes a path from there.

// A failure to read the testbed or a clean file (a file-system error, a YAML
// error) names the file as the user gave it, not by the path it was read
// at (inputs.cpp).
void name_inputs_as_given(py::object self, py::handle error);

// Runs `body`, which reads the user's inputs; see name_inputs_as_given.
template <typename Body>
auto reading_inputs(py::object self, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) name_inputs_as_given(self, e.value());
        throw;
    }
}

// The bytes of a testbed or clean file given as a path or URL.  An http(s)
// URL is fetched once per run; later reads take the same bytes (inputs.cpp).
py::bytes read_input(py::object self, py::handle source);

// Registers the secrets of the testbed and clean files as they are written
// in them (register_yaml_text_secrets), before any loader reads them.  Each
// input that may hold one is scanned so once, and its scan kept for its
// copy (scanned_input).
void register_input_file_secrets(py::object self);

// The plan of an input's copy (scan_yaml_text) as its scan made it, or
// its bytes when the scan made none, or None when it was not scanned; the
// scan is forgotten.
py::object take_scanned_input(py::object self, py::handle source);

// What the loaders take for a source: a path or file URL as it is, the
// content fetched from an http(s) URL as a mapping, so that the loaders
// read what the copy holds.
py::object loader_source(py::object self, py::handle source);

// loader_source of every clean file, in order.
py::tuple clean_sources(py::object self);

// A clean-file loader that does not warn of mistyped keys: the run's first
// load of the clean files has warned of them already.  A loader that takes
// no such setting (one of the caller's own) is left as it is.
inline void quiet_about_keys(py::handle loader) {
    guard_ordinary([&] { loader.attr("_warn_unknown_keys") = py::bool_(false); }, [](py::object) {});
}

// Registers the run secrets a loaded testbed holds (its raw configuration).
void register_testbed_secrets(py::handle testbed);

// Masks again the run directory's env.txt, copies and saved clean
// configuration with the run secrets known now (and URL passwords): they
// are written before the files loaded later (and a launched topology) are
// known.  Done before the directory is archived or posted (secrets.cpp).
void remask_run_files(py::object self);

// The clean information as the saved clean configuration takes it: a copy
// with the values of keys naming a secret, the run secrets and URL
// passwords masked, like every other copy (secrets.cpp).
py::object saved_form(py::handle cleaninfo);

// While alive (nested ones share the first), SIGINT, SIGTERM and SIGHUP in
// this process are recorded and raise KeyboardInterrupt, so that all three
// take the road Ctrl-C takes; the previous handlers come back at the end
// (interrupts.cpp).  Only where the signals have Python's default handling.
// The run's thread takes them meanwhile whatever the program blocked there,
// so that each of its waits wakes on them.
class StopSignals {
   public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The previous handlers back now (the outermost one only); a signal
    // still pending then runs the handler first (hold it to keep it from
    // raising).  A signal after this takes the previous road.
    void restore();

   private:
    bool counted_ = false;
    std::vector<std::pair<py::object, py::object>> saved_;
    // Those of them that the thread blocked before: blocked again at the end.
    sigset_t unblocked_{};
};

// While alive (nested ones share the first), the run's children leave
// their exit statuses for the run to collect, whatever user code sets:
// SIGCHLD ignored (or set not to wait) would have the kernel reap them,
// and every wait for one would fail.  The setting from before comes back
// at the end (interrupts.cpp).
class ChildStatusesKept {
   public:
    ChildStatusesKept();
    ~ChildStatusesKept();
    ChildStatusesKept(const ChildStatusesKept&) = delete;
    ChildStatusesKept& operator=(const ChildStatusesKept&) = delete;
};

// Puts SIGCHLD back to its default while a ChildStatusesKept is alive,
// after user code that may have changed it (a cleaner's import or
// constructor) and before the run starts children; nothing otherwise.
void keep_child_statuses();

// Text that UTF-8 cannot hold (lone surrogates: the undecodable bytes of a
// path, an argument or an environment value) is written with backslash
// escapes wherever the run writes text, so that it never costs a line, a
// file or a mail (logging.cpp).
inline constexpr const char* kEscapeErrors = "backslashreplace";

// `text` with every character UTF-8 cannot hold written as a backslash
// escape; other text unchanged.
py::str escaped_text(py::handle text);

// Makes a text stream (the console) write such characters escaped rather
// than fail the write or pass the raw bytes on.  Other streams are left
// alone.
void escape_unwritable_text(py::handle stream);

// While alive (the outermost one), the streams that escape_unwritable_text
// switches are noted, and get their own handling back at the end: a caller
// of main() keeps its streams as they were.
class StreamsRestored {
   public:
    StreamsRestored();
    ~StreamsRestored();
    StreamsRestored(const StreamsRestored&) = delete;
    StreamsRestored& operator=(const StreamsRestored&) = delete;

   private:
    std::vector<std::pair<py::object, py::object>> switched_;
};

// While alive (one for each main), the task log follows the runs that point
// it at their log files; at the end it points back where it pointed before:
// at the log file of the run that started this one (a run nested in a
// cleaner or an orchestrator), or, where no run was under way, nowhere
// (off the root logger, as it was).
class TaskLogRestored {
   public:
    TaskLogRestored();
    ~TaskLogRestored();
    TaskLogRestored(const TaskLogRestored&) = delete;
    TaskLogRestored& operator=(const TaskLogRestored&) = delete;

   private:
    py::object previous_;
    bool attached_ = false;
};

// While alive, a stop signal is only recorded; `note`, when given, is
// logged (warning) when the first one comes.
class InterruptsHeld {
   public:
    explicit InterruptsHeld(const char* note = nullptr);
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

   private:
    const char* previous_note_;
};

// Stop signals recorded in this process so far.
int stop_signals_seen();

// A stop signal was recorded and the run has not taken the interrupt road
// for it yet: it was held back, or what its handler raised was swallowed.
bool interrupt_pending();

// The run has taken the interrupt road for the signals recorded so far.
void take_interrupt();

// Raises KeyboardInterrupt for a pending stop signal, unless held.
void check_interrupt();

// Runs the handlers of signals that came while no Python code ran, holding
// them; returns interrupt_pending().
bool settle_interrupts();

// The live processes under the run's process, parents first (leftovers.cpp).
std::vector<pid_t> own_processes();

// The topology is kept up: the processes under the run now, other than
// `before`, are left running by every later end_leftover_processes (with
// what runs under them), which says once which of them still run, wherever
// they have gone since.  Forgotten at a run's start.
void keep_topology_processes(const std::vector<pid_t>& before);
void forget_kept_topology();

// Ends the run's live descendants other than `keep` (and what runs under
// them), with a warning naming what each device's cleaner, or anything
// else, left running; `quiet` are the run's own, ended without a word.
// Processes that are not the run's own (RunProcesses) are left alone.
// Signals are held meanwhile (SIGTERM, LEFTOVER_GRACE seconds, SIGKILL).
// A failure of its own is logged, never raised.
void end_leftover_processes(const std::vector<pid_t>& keep, const std::vector<pid_t>& quiet = {});

// While alive, a run is on in this process: the processes started for it
// carry its mark and are written in its ledger (bremlo.utils.lifetime).
// Nested ones share the first.
class RunMarked {
   public:
    RunMarked();
    ~RunMarked();
    RunMarked(const RunMarked&) = delete;
    RunMarked& operator=(const RunMarked&) = delete;

   private:
    py::object mark_;
};

// Makes the run archive unless one was made already; stores it as
// `archive_name` (a path, or None when it could not be made).  Interrupts
// wait until it is complete (archive.cpp).
void ensure_archive(py::object self);

// True for the errno of a full disk: ENOSPC, EDQUOT, or EFBIG (a file-size
// limit reached) (archive.cpp).
bool is_disk_full_errno(py::handle code);

// True when the error `err` carries such an errno.
inline bool is_disk_full_error(py::handle err) {
    return is_disk_full_errno(builtin("getattr")(err, "errno", py::none()));
}

// Runs body with SIGINT, SIGTERM and SIGHUP held back: one that arrives
// meanwhile is delivered once body is done, so body always completes
// (while StopSignals is alive).
void holding_interrupts(const std::function<void()>& body);

// ---------------------------------------------------------------- secrets --

// A testbed or clean file on its way into the run directory, which is
// archived and uploaded and must not carry credentials in the clear.
struct InputCopy {
    py::bytes raw;        // the file's bytes, as the loader reads them
    py::object document;  // its content, when it was parsed
    py::object error;     // why it could not be parsed, or None
    bool parsed = false;  // parsed: it may hold secrets
};

// For an input whose copy could not be planned (scan_yaml_text): reads
// `raw` for the copy and registers the run secrets its values hold;
// all copies are prepared before any is written, so that each masks the
// secrets of the others too.
InputCopy prepare_copy(py::bytes raw, py::handle origin);

// What the copy holds: values of keys naming a password, secret or token
// read "***", run secrets and URL passwords masked.
py::bytes masked_copy_bytes(const InputCopy& copy, py::handle origin);

// The document of YAML text the user gave: nesting deeper than the
// interpreter's recursion limit is refused (RecursionError), and a parse
// error names `origin` with line, column and the offending character
// (yaml_text.cpp).
py::object parse_user_yaml(py::handle raw, py::handle origin);

// The invoking user's login name; the numeric user id when the system knows
// no name for this user (containers often run such ids).
py::object login_name();

// sys.argv as a list of texts.
std::vector<std::string> current_argv();

// The last path component of sys.argv[0]; empty when argv is empty.
std::string program_name();

}  // namespace bremlo::purvane_main

namespace bremlo::purvane_main {

// Calls fn() with exc as the exception being handled (sys.exc_info()), as
// an except block would: reporters format "the current exception".
template <typename Fn>
auto while_handling(py::handle exc, Fn&& fn) {
    HandledScope scope(exc);
    return fn();
}

// Runs body; returns the exception it raised (any kind, interrupts and exit
// requests included), or None when it returned normally.
template <typename Body>
py::object capture_any(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        return err.value();
    }
    return py::none();
}

// Raises SystemExit(status).
[[noreturn]] inline void exit_process(int status) { raise_obj(builtin("SystemExit")(status)); }

}  // namespace bremlo::purvane_main
