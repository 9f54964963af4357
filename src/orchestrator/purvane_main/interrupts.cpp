// Signals in the run's own process.  SIGINT, SIGTERM and SIGHUP (Ctrl-C, a
// CI job's cancel, a closed terminal) all take the interrupt road, and none
// is ever lost: each is recorded before anything else, so the run ends with
// status 1 even where the KeyboardInterrupt its handler raised was swallowed
// (an at-fork callback, a destructor), and where the run must not be cut
// short (between its phases, the archive, the last steps) it is only
// recorded.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kStopSignals[] = {"SIGINT", "SIGTERM", "SIGHUP"};

// Plain data only: the interpreter may be gone when statics are destroyed.
struct StopState {
    int installs = 0;      // StopSignals alive, nested
    long run_pid = 0;      // the process the handlers were installed in
    int seen = 0;          // stop signals recorded, ever
    bool pending = false;  // recorded, and not yet taken by the run
    int holds = 0;         // InterruptsHeld alive, nested
    const char* note = nullptr;
    bool noted = false;
    // When the last stop signal that counted as an interrupt came.
    std::chrono::steady_clock::time_point taken{};
};

StopState& stop_state() {
    static StopState state;
    return state;
}

bool in_main_thread() {
    py::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// A handler is set only where Python's own default is in place: an ignored
// signal (nohup) stays ignored and a handler someone else set stays theirs.
bool has_default_handling(py::handle signal, py::handle signum, py::handle current) {
    if (current.is_none()) return false;
    if (signum.equal(signal.attr("SIGINT"))) return current.is(signal.attr("default_int_handler"));
    return current.is(signal.attr("SIG_DFL"));
}

void on_stop_signal(py::object signum, py::object) {
    StopState& state = stop_state();
    py::object signal = import("signal");
    if (static_cast<long>(getpid()) != state.run_pid) {
        // A forked child that kept the handler: Ctrl-C interrupts it as
        // Python's own handler would, and the others end it as they would
        // have.
        if (signum.equal(signal.attr("SIGINT"))) raise_obj(builtin("KeyboardInterrupt")());
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        import("os").attr("kill")(import("os").attr("getpid")(), signum);
        return;
    }
    // This thread holds the stop signals back, yet one came through another
    // thread (a cleaner's module or the program started it) or had come just
    // before the hold.  A hold of the run's (around a fork, or while a
    // worker's end is taken) hands it back to this handler once it is over;
    // one of the program's own, which may last for good, does not hold it.
    const int number = signum.cast<int>();
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, number) == 1) {
        if (hand_back_after_hold(number)) return;
        if (truthy(import("bremlo.utils.lifetime").attr("hand_back_after_hold")(signum))) return;
    }
    ++state.seen;
    // One that comes soon after the one the run took is that one sent again
    // (SAME_INTERRUPT), not a second interrupt.
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> same(kModule.global("SAME_INTERRUPT").cast<double>());
    if (state.seen > 1 && now - state.taken < same) return;
    state.taken = now;
    state.pending = true;
    if (state.holds == 0) raise_obj(builtin("KeyboardInterrupt")());
    if (state.note != nullptr && !state.noted) {
        state.noted = true;
        kModule.log("warning", state.note);
    }
}

}  // namespace

StopSignals::StopSignals() {
    StopState& state = stop_state();
    if (state.installs > 0) {
        ++state.installs;
        counted_ = true;
        return;
    }
    if (!in_main_thread()) return;
    py::object signal = import("signal");
    py::cpp_function handler(&on_stop_signal);
    for (const char* name : kStopSignals) {
        py::object signum = signal.attr(name);
        py::object previous = signal.attr("getsignal")(signum);
        if (!has_default_handling(signal, signum, previous)) continue;
        signal.attr("signal")(signum, handler);
        saved_.emplace_back(signum, previous);
    }
    state.installs = 1;
    state.run_pid = static_cast<long>(getpid());
    state.pending = false;
    // A process's signal goes to a thread that takes it, and only that
    // thread's wait is cut short: while the program's main thread blocks
    // one (its other threads do not), the run's waits there (a call to the
    // bring-up worker, say) would sleep on.  Its handler is the run's now.
    sigset_t taken, before;
    sigemptyset(&taken);
    sigemptyset(&unblocked_);
    for (const auto& entry : saved_) sigaddset(&taken, entry.first.cast<int>());
    if (pthread_sigmask(SIG_UNBLOCK, &taken, &before) == 0) {
        for (const auto& entry : saved_) {
            const int number = entry.first.cast<int>();
            if (sigismember(&before, number) == 1) sigaddset(&unblocked_, number);
        }
    }
    counted_ = true;
}

StopSignals::~StopSignals() {
    // Restoring must not throw out of a destructor; an error left behind
    // would surface at a random later call.
    py::error_scope keep_pending;
    try {
        restore();
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void StopSignals::restore() {
    if (!counted_) return;
    counted_ = false;
    StopState& state = stop_state();
    if (--state.installs > 0 || saved_.empty()) return;
    // Blocked again before the previous handling is back: none comes
    // meanwhile to a default that would end the process.
    pthread_sigmask(SIG_BLOCK, &unblocked_, nullptr);
    py::object signal = import("signal");
    for (const auto& [signum, previous] : saved_) signal.attr("signal")(signum, previous);
    saved_.clear();
}

int stop_signals_seen() { return stop_state().seen; }

bool interrupt_pending() { return stop_state().pending; }

void take_interrupt() { stop_state().pending = false; }

void check_interrupt() {
    const StopState& state = stop_state();
    if (state.pending && state.holds == 0) raise_obj(builtin("KeyboardInterrupt")());
}

bool settle_interrupts() {
    {
        InterruptsHeld held;
        // Handlers of signals that came while no Python code ran (in C++
        // between two steps) run now, and only record.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return interrupt_pending();
}

InterruptsHeld::InterruptsHeld(const char* note) : previous_note_(stop_state().note) {
    StopState& state = stop_state();
    ++state.holds;
    if (note != nullptr) {
        state.note = note;
        state.noted = false;
    }
}

InterruptsHeld::~InterruptsHeld() {
    StopState& state = stop_state();
    --state.holds;
    state.note = previous_note_;
}

void holding_interrupts(const std::function<void()>& body) {
    {
        InterruptsHeld held("Interrupted: the run archive is finished first.");
        body();
    }
    // A signal that came meanwhile is raised now that the body is done.
    check_interrupt();
}

namespace {

struct ChildSignalState {
    int depth = 0;
    struct sigaction previous {};
};

ChildSignalState& child_signal_state() {
    static ChildSignalState state;
    return state;
}

}  // namespace

ChildStatusesKept::ChildStatusesKept() {
    ChildSignalState& state = child_signal_state();
    if (state.depth++ == 0) sigaction(SIGCHLD, nullptr, &state.previous);
    keep_child_statuses();
}

ChildStatusesKept::~ChildStatusesKept() {
    ChildSignalState& state = child_signal_state();
    // Set straight, not through the signal module: main may run outside the
    // main thread, and a handler of the caller's own comes back as it was.
    if (--state.depth == 0) sigaction(SIGCHLD, &state.previous, nullptr);
}

void keep_child_statuses() {
    if (child_signal_state().depth == 0) return;
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
}

}  // namespace bremlo::purvane_main
