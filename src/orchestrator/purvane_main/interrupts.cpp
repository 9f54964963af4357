// Signals in the run's own process: SIGTERM and SIGHUP (a CI job's cancel, a
// closed terminal) end the run the way Ctrl-C does, and no signal cuts the
// run archive short.
#include <unistd.h>

#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kTermSignals[] = {"SIGTERM", "SIGHUP"};
constexpr const char* kStopSignals[] = {"SIGINT", "SIGTERM", "SIGHUP"};

bool in_main_thread() {
    py::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

using Saved = std::vector<std::pair<py::object, py::object>>;

// Handlers are set only where Python set none of its own: an ignored signal
// (nohup) stays ignored and a handler someone else installed stays theirs.
bool takes_handler(py::handle current, bool default_only) {
    py::object signal = import("signal");
    if (current.is_none() || current.is(signal.attr("SIG_IGN"))) return false;
    return !default_only || current.is(signal.attr("SIG_DFL"));
}

// Sets `handler` for the named signals that take one; `saved` gets what it
// replaced, for restore.
template <size_t N>
void install(const char* const (&names)[N], py::handle handler, bool default_only, Saved& saved) {
    py::object signal = import("signal");
    for (const char* name : names) {
        py::object signum = signal.attr(name);
        py::object previous = signal.attr("getsignal")(signum);
        if (!takes_handler(previous, default_only)) continue;
        signal.attr("signal")(signum, handler);
        saved.emplace_back(signum, previous);
    }
}

void restore(const Saved& saved) {
    py::object signal = import("signal");
    for (const auto& [signum, previous] : saved) signal.attr("signal")(signum, previous);
}

}  // namespace

TermAsInterrupt::TermAsInterrupt() {
    if (!in_main_thread()) return;
    const long run_pid = static_cast<long>(getpid());
    py::cpp_function handler([run_pid](py::object signum, py::object) {
        if (static_cast<long>(getpid()) != run_pid) {
            // A forked child that kept the handler ends as it would have.
            py::object sig = import("signal");
            sig.attr("signal")(signum, sig.attr("SIG_DFL"));
            import("os").attr("kill")(import("os").attr("getpid")(), signum);
            return;
        }
        raise_obj(builtin("KeyboardInterrupt")());
    });
    install(kTermSignals, handler, true, saved_);
}

TermAsInterrupt::~TermAsInterrupt() {
    if (saved_.empty()) return;
    // Restoring must not throw out of a destructor; an error left behind
    // would surface at a random later call.
    py::error_scope keep_pending;
    try {
        restore(saved_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void holding_interrupts(const std::function<void()>& body) {
    if (!in_main_thread()) {
        body();
        return;
    }
    py::list held;
    py::cpp_function recorder([held](py::object signum, py::object) mutable {
        if (py::len(held) == 0) kModule.log("warning", "Interrupted: the run archive is finished first.");
        held.append(signum);
    });
    Saved saved;
    // The held signal then takes its own road, as if it came just now.
    auto release = [&] {
        restore(saved);
        if (py::len(held) > 0) import("os").attr("kill")(import("os").attr("getpid")(), held[0]);
    };
    try {
        install(kStopSignals, recorder, false, saved);
        body();
    } catch (...) {
        release();
        throw;
    }
    release();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace bremlo::purvane_main
