// Where the error of a handled signal goes.  Raised in the interrupted code
// it surfaces there, which ends the worker's loop run only when that code
// is the run's own coroutine.  Anywhere else in a running loop it is lost or
// does harm: a callback's error is caught and only logged by the loop (and
// the launch goes on), and an error in the loop's own start or clean-up
// leaves the loop marked as running.  So while a loop run is in progress, a
// signal that lands outside its coroutine is handed to the run instead.
#include "attrs.hpp"
#include "signals.hpp"

namespace bremlo::signals {

namespace {

// Whether the interrupted frame is the coroutine's own or one it called.
bool in_coroutine(py::handle frame, py::handle task) {
    py::object coroutine = attr_or(task, "get_coro", py::none());
    if (coroutine.is_none()) return false;
    py::object coroutine_frame = attr_or(coroutine(), "cr_frame", py::none());
    if (coroutine_frame.is_none()) return false;
    for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = attr_or(f, "f_back", py::none())) {
        if (f.is(coroutine_frame)) return true;
    }
    return false;
}

// Ends the run with `error` as if its coroutine had raised it: the loop
// stops through the gathering future's own callback, and is woken in case it
// waits for its next event.  A run already decided keeps its outcome and
// raises the first signal handed to it once the loop has stopped.
void hand_over(py::handle entry, py::handle task, py::handle gathered, py::object error) {
    if (truthy(gathered.attr("done")())) {
        if (attr_or(entry, loop_run::kSignal, py::none()).is_none()) py::setattr(entry, loop_run::kSignal, error);
        return;
    }
    gathered.attr("set_exception")(error);
    task.attr("cancel")();
    entry.attr("event_loop").attr("call_soon_threadsafe")(py::cpp_function([] {}));
}

}  // namespace

void deliver(py::handle entry, py::object error, py::handle frame) {
    py::object run = attr_or(entry, loop_run::kRun, py::none());
    if (run.is_none()) raise_obj(error);
    py::object task = run[py::int_(0)];
    if (in_coroutine(frame, task)) raise_obj(error);
    hand_over(entry, task, run[py::int_(1)], error);
}

}  // namespace bremlo::signals
