// Where the error of a handled signal goes.  Raised in the interrupted code
// it ends whatever the worker runs, except in one place: a callback of the
// worker's running event loop (a timer, a future's done-callback, the step
// of another task).  The loop catches an error raised there and only logs
// it, and the launch would go on.  A signal that lands there is handed to
// the loop run of the worker instead, which stops the loop and raises it.
#include "attrs.hpp"
#include "signals.hpp"

namespace bremlo::signals {

namespace {

// The frame of the coroutine that the worker's loop run was started for,
// or None when no run is in progress or it has no frame of its own.
py::object run_coroutine_frame(py::handle run) {
    py::object coroutine = attr_or(run, "get_coro", py::none());
    if (coroutine.is_none()) return py::none();
    return attr_or(coroutine(), "cr_frame", py::none());
}

// Walks out from the interrupted frame: a signal that landed in the run's
// own coroutine (or in what it calls) reaches the run by being raised; one
// that landed in a loop callback meets the callback frame first.
bool in_loop_callback(py::handle frame, py::handle run) {
    py::object coroutine_frame = run_coroutine_frame(run);
    py::object callback_code = import("asyncio.events").attr("Handle").attr("_run").attr("__code__");
    for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = attr_or(f, "f_back", py::none())) {
        if (f.is(coroutine_frame)) return false;
        if (attr_or(f, "f_code", py::none()).is(callback_code)) return true;
    }
    return false;
}

}  // namespace

void deliver(py::handle entry, py::object error, py::handle frame) {
    py::object run = attr_or(entry, loop_run::kTask, py::none());
    if (run.is_none() || !in_loop_callback(frame, run)) raise_obj(error);
    // The first signal of the run is the one it ends with.
    if (attr_or(entry, loop_run::kSignal, py::none()).is_none()) py::setattr(entry, loop_run::kSignal, error);
    entry.attr("event_loop").attr("stop")();
}

}  // namespace bremlo::signals
