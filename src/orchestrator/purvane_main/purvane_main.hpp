// Shared declarations of the purvane_main module: the clean orchestrator
// (entry, construction, options, logging, bring-up and clean phases) and the
// run results (archive, uploads, e-mail).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attrs.hpp"
#include "module_context.hpp"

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

// While alive (nested ones share the first), SIGINT, SIGTERM and SIGHUP in
// this process are recorded and raise KeyboardInterrupt, so that all three
// take the road Ctrl-C takes; the previous handlers come back at the end
// (interrupts.cpp).  Only where the signals have Python's default handling.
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

// Ends the run's live descendants other than `keep` (and what runs under
// them), with a warning naming what each device's cleaner, or anything
// else, left running; `quiet` are the run's own, ended without a word.
// Signals are held meanwhile (SIGTERM, LEFTOVER_GRACE seconds, SIGKILL).
void end_leftover_processes(const std::vector<pid_t>& keep, const std::vector<pid_t>& quiet = {});

// Makes the run archive unless one was made already; stores it as
// `archive_name` (a path, or None when it could not be made).  Interrupts
// wait until it is complete (archive.cpp).
void ensure_archive(py::object self);

// Runs body with SIGINT, SIGTERM and SIGHUP held back: one that arrives
// meanwhile is delivered once body is done, so body always completes
// (while StopSignals is alive).
void holding_interrupts(const std::function<void()>& body);

// ---------------------------------------------------------------- secrets --

// Option words whose values are secrets, in both spellings.
bool is_secret_option(std::string_view word);

// A copy of an argument vector with the values of secret options replaced by
// "***" ("-opt a b" and "-opt=a" alike), fit for logs and records.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& argv);

// Rewrites a copied testbed or clean file with the values of keys naming a
// password, secret or token read as "***": the run directory is archived
// and uploaded, and must not carry credentials in the clear.
void mask_secrets_in_copy(py::handle path);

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
