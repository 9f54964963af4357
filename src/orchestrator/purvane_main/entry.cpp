// The orchestrator's entry (main) and its guarded run sequence.
#include <sys/resource.h>

#include "lifetime.hpp"
#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kDeprecated =
    "DeprecationWarning: This command has been deprecated. Please use bremlo clean instead.";

// The stand-alone command's start: warnings into the log, the console
// handler, the deprecation notice and its pause.
py::object build_standalone() {
    py::object warnings = kModule.global("warnings");
    warnings.attr("enable_warnings_to_log")();
    warnings.attr("enable_deprecation_warnings")(py::arg("module") = "__main__");
    py::object root = root_logger();
    root.attr("addHandler")(kModule.global("managed_handlers").attr("screen"));
    kModule.log("warning", kDeprecated);
    kModule.global("time").attr("sleep")(10);
    return kModule.global("PurvaneMain")(py::arg("commandline") = true);
}

py::object build_runner(const py::kwargs& kwargs) {
    if (kwargs.contains("parser")) {
        py::object root = root_logger();
        return kModule.global("PurvaneMain")(py::arg("commandline") = true, py::arg("loglevel") = root.attr("level"),
                                             py::arg("parser") = kwargs["parser"]);
    }
    return build_standalone();
}

// Every live device worker costs the run descriptors, so the run takes all
// that its hard limit allows, as long-running servers do.  Nothing in the
// run may then wait with select(), which fails on descriptors above 1023.
// The caller's soft limit comes back when main returns; what the run
// started keeps the raised one.
class DescriptorLimitRaised {
   public:
    DescriptorLimitRaised() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // A kernel ceiling below the hard limit leaves the soft limit as it was.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        previous_ = before;
        raised_ = limit.rlim_cur;
    }
    ~DescriptorLimitRaised() {
        rlimit limit{};
        // Set otherwise meanwhile (by user code): left as it is now.
        if (!raised_ || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != raised_) return;
        limit.rlim_cur = previous_;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    DescriptorLimitRaised(const DescriptorLimitRaised&) = delete;
    DescriptorLimitRaised& operator=(const DescriptorLimitRaised&) = delete;

   private:
    rlim_t previous_ = 0;
    rlim_t raised_ = 0;
};

// Nothing that a run started outlives it: what its launchers keep they end
// themselves, and on every way out of main the run ends what is still
// running of its own under its process.  The calling process itself is
// left as it was: it adopts nothing of the run's.
class RunOwnsItsProcesses {
   public:
    RunOwnsItsProcesses() : before_(own_processes()) {}
    RunOwnsItsProcesses(const RunOwnsItsProcesses&) = delete;
    RunOwnsItsProcesses& operator=(const RunOwnsItsProcesses&) = delete;

    // Ends them; never raises, so that what ended the run goes on as it came.
    void end_leftovers() noexcept {
        try {
            end_leftover_processes(before_);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        } catch (...) {
        }
    }

   private:
    RunMarked marked_;
    std::vector<pid_t> before_;
};

// One clean run at a time in a process: a run's signal handlers, root log
// handlers, mark and helpers are the whole process's.  A run in another
// thread is refused before it touches anything; the same thread may nest
// (the subcommand claims the run before it calls main).
struct RunClaim {
    long pid = 0;
    unsigned long thread = 0;
    int depth = 0;
};

RunClaim& run_claim() {
    static RunClaim claim;
    return claim;
}

bool claim_run() {
    RunClaim& claim = run_claim();
    const long pid = static_cast<long>(getpid());
    const unsigned long me = PyThread_get_thread_ident();
    // A claim made before a fork is not this process's.
    if (claim.pid == pid && claim.depth > 0) {
        if (claim.thread != me) return false;
        ++claim.depth;
        return true;
    }
    claim = {pid, me, 1};
    return true;
}

void release_run() {
    RunClaim& claim = run_claim();
    if (claim.pid == static_cast<long>(getpid()) && claim.depth > 0 && --claim.depth == 0) claim = {};
}

class RunClaimed {
   public:
    RunClaimed() : claimed_(claim_run()) {}
    ~RunClaimed() {
        if (claimed_) release_run();
    }
    RunClaimed(const RunClaimed&) = delete;
    RunClaimed& operator=(const RunClaimed&) = delete;
    explicit operator bool() const { return claimed_; }

   private:
    bool claimed_;
};

// Said on the standard error stream alone: the log handlers are the other
// run's.
py::object refuse_second_run() {
    py::print(
        "A clean run is already under way in this process; this one is refused (a process runs one "
        "clean at a time).",
        py::arg("file") = import("sys").attr("stderr"), py::arg("flush") = true);
    return py::int_(1);
}

py::object main_fn(const py::args&, const py::kwargs& kwargs) {
    RunClaimed claim;
    if (!claim) return refuse_second_run();
    // What main changes in its caller's process comes back when it returns,
    // whichever way; the task log last, once the run has logged its last.
    TaskLogRestored task_log;
    StreamsRestored streams;
    ChildStatusesKept child_statuses;
    DescriptorLimitRaised limit;
    StopSignals stop_signals;
    RunOwnsItsProcesses owned;
    // Failures before logging is set up are printed or logged there too.
    py::object sys = import("sys");
    for (const char* name : {"stdout", "stderr"}) escape_unwritable_text(attr_or(sys, name, py::none()));
    py::object status;
    try {
        py::object runner =
            guard_ordinary([&] { return build_runner(kwargs); },
                           [](py::object exc) -> py::object {
                               while_handling(exc, [&] { return kModule.global("process_exception")(exc); });
                               exit_process(1);
                           });
        const int seen = stop_signals_seen();
        status = runner.attr("run")(**kwargs);
        owned.end_leftovers();
        {
            // A signal that comes up to the moment the handlers go still
            // fails the run; after it, the process is on its way out.
            InterruptsHeld held;
            stop_signals.restore();
        }
        if (stop_signals_seen() > seen) status = py::int_(1);
    } catch (...) {
        owned.end_leftovers();
        throw;
    }
    return status;
}

bool has_file_servers(py::handle testbed) {
    if (testbed.is_none()) return false;
    return guard_ordinary([&] { return has_attr(testbed, "servers"); }, [](py::object) { return false; });
}

struct RunState {
    int status = 0;
    py::object msg = py::str("");
    py::object resp = py::none();
    // The write failure of a full disk (or a reached file-size limit).
    py::object disk_full = py::none();
    // A stop signal has ended the run's work: no clean starts after it.
    bool interrupted = false;
};

// The failure in exc's chain that a full disk caused, or None.
py::object disk_full_cause(py::handle exc) {
    py::object getattr = builtin("getattr");
    py::set seen;
    py::object current = py::reinterpret_borrow<py::object>(exc);
    while (!current.is_none() && !seen.contains(current)) {
        seen.add(current);
        if (is_disk_full_error(current)) return current;
        py::object cause = getattr(current, "__cause__", py::none());
        current = cause.is_none() ? getattr(current, "__context__", py::none()) : cause;
    }
    return py::none();
}

py::str disk_full_line(py::handle err) {
    py::str text = py::str(err).attr("replace")("\n", " ");
    return str_format("Disk full: the run could not write all of its files ({}).", text);
}

void note_disk_full(RunState& state, py::handle err) {
    state.status = 1;
    if (!state.disk_full.is_none()) return;
    state.disk_full = py::reinterpret_borrow<py::object>(err);
    state.msg = disk_full_line(err);
}

// A failure that ended a step of the run: exit status 1 and its message.
// An interrupt (or exit request) also means the run's work is over.  A
// full disk is named once at the end rather than as a traceback here.
void take_failure(RunState& state, py::object exc) {
    if (!isinstance_of(exc, builtin("Exception"))) {
        take_interrupt();
        state.interrupted = true;
    }
    py::object full = disk_full_cause(exc);
    if (!full.is_none()) return note_disk_full(state, full);
    state.status = 1;
    state.msg =
        while_handling(exc, [&] { return kModule.global("process_exception")(exc, py::arg("send_email") = false); });
}

// A stop signal whose KeyboardInterrupt never reached the run: one that came
// between two steps, or one that a step swallowed.
void take_pending_interrupt(RunState& state) { take_failure(state, builtin("KeyboardInterrupt")()); }

// One guarded phase: any exception fails the run and becomes its message.
// A phase that `stops_when_interrupted` does not start once a stop signal
// has ended the run's work.
template <typename Body>
void guarded(RunState& state, Body&& body, bool stops_when_interrupted = false) {
    if (settle_interrupts()) take_pending_interrupt(state);
    if (stops_when_interrupted && state.interrupted) return;
    py::object exc = capture_any(std::forward<Body>(body));
    if (!exc.is_none()) return take_failure(state, exc);
    if (interrupt_pending()) take_pending_interrupt(state);
}

// The task log stops at its first failed write; a full disk there fails the
// run too, as the run's log is incomplete.
void check_task_log(RunState& state) {
    py::object tasklog = builtin("getattr")(kModule.global("managed_handlers"), "tasklog", py::none());
    py::object err = builtin("getattr")(tasklog, "write_error", py::none());
    if (!err.is_none() && is_disk_full_error(err)) {
        note_disk_full(state, err);
    }
}

void send_report(py::object self, RunState& state) {
    // An interrupt while the mail goes out fails the run like any other.
    guarded(state, [&] {
        guard_ordinary([&] { self.attr("send_detailed_clean_email_report_to_user")(state.resp, state.msg); },
                       [&](py::object exc) {
                           kModule.log("error", "Failed to send email.");
                           kModule.log("error", reason_of(exc));
                       });
    });
}

void stop_file_servers(const py::list& servers) {
    for (auto server : servers) {
        guard_ordinary(
            [&] { server.attr("__exit__")(); },
            [&](py::object exc) { kModule.log("warning", "Issue stopping file server:", py::arg("exc_info") = exc); });
    }
}

// The log viewer's pid, when one was started: the run's own, asked to end.
std::vector<pid_t> viewer_pid(py::handle self) {
    py::object process = builtin("getattr")(self, "watchdeck_process", py::none());
    py::object pid = builtin("getattr")(process, "pid", py::none());
    if (pid.is_none()) return {};
    return {pid.cast<pid_t>()};
}

py::object run(py::object self, const py::kwargs&) {
    RunMarked marked;
    StopSignals stop_signals;
    ChildStatusesKept child_statuses;
    const int seen = stop_signals_seen();
    forget_kept_topology();
    self.attr("_teardown_failure") = py::none();
    const std::vector<pid_t> before_run = own_processes();
    RunState state;
    py::list file_servers;

    py::object start_servers = kModule.global("start_servers");
    py::object testbed = self.attr("testbed");
    if (!start_servers.is_none() && has_file_servers(testbed)) {
        // Not guarded: a failure here leaves the run; an interrupt takes the
        // interrupt road.
        try {
            for (auto server : start_servers(testbed, self.attr("runinfo_dir"))) file_servers.append(server);
        } catch (py::error_already_set& e) {
            if (is_ordinary(e)) throw;
            take_failure(state, e.value());
        }
    }
    const std::vector<pid_t> run_own = own_processes();

    guarded(
        state,
        [&] {
            self.attr("launch_dynamic_topology_if_required")();
            self.attr("do_clean_if_required")();
        },
        true);
    guarded(state, [&] { self.attr("teardown_dynamic_topology_if_required")(); });
    // A teardown that failed on the interrupt road: the mail says so too.
    py::object teardown_failed = attr_or(self, "_teardown_failure", py::none());
    if (!teardown_failed.is_none()) {
        state.status = 1;
        state.msg = str_format("{}\n{}", state.msg, teardown_failed);
    }
    // What the device workers, the readiness clean or the orchestrator left
    // running is of no more use, and must not outlast the archive.
    end_leftover_processes(run_own, viewer_pid(self));
    guarded(state, [&] { self.attr("upload_results_to_zandery_if_required")(); });
    if (truthy(kModule.global("INTERNAL")) && !truthy(self.attr("no_upload"))) {
        guarded(state, [&] { state.resp = self.attr("upload_results_to_quilmo")(); });
    }
    check_task_log(state);
    if (!truthy(self.attr("no_mail"))) send_report(self, state);
    {
        // The last steps run whole; a signal now still fails the run.
        InterruptsHeld held;
        stop_file_servers(file_servers);
        if (!state.disk_full.is_none()) kModule.log("error", state.msg);
        self.attr("cleanup")();
        end_leftover_processes(before_run);
    }
    {
        InterruptsHeld held;
        stop_signals.restore();
    }
    if (stop_signals_seen() > seen) {
        take_interrupt();
        state.status = 1;
    }
    return py::int_(state.status);
}

}  // namespace

void register_entry(py::module_& m, ClassBuilder& cls) {
    // Seconds that a process left running by the run gets to end after
    // SIGTERM before it is killed.
    m.attr("LEFTOVER_GRACE") = py::float_(kLeftoverGrace);
    // Seconds within which a stop signal after the one the run took counts
    // as that one sent again: `timeout` signals the command and then its
    // process group, and a shell passes a hang-up on to its job before the
    // terminal's own reaches it.
    m.attr("SAME_INTERRUPT") = py::float_(0.25);
    cls.def("run", &run);
    m.def("main", &main_fn, "The clean orchestrator's entry: builds PurvaneMain and returns its run's exit status.");
    // For the clean subcommand, which claims the run before it puts its
    // argument vector back.
    m.def("_claim_run", &claim_run,
          "Claims this process's one clean run for the calling thread; False when another "
          "thread's run is under way.");
    m.def("_release_run", &release_run, "Releases a claim of _claim_run.");
}

}  // namespace bremlo::purvane_main
