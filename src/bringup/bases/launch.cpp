// Launch and teardown on the worker's event loop.  A failure during the loop
// work is stored, not raised where it happens; later failures are chained
// to it.  The topology is then torn down once, the manager is asked to shut
// the worker's server down, and one user exception is raised.
#include <exception>
#include <optional>
#include <utility>

#include "../loop_run.hpp"
#include "attrs.hpp"
#include "bases.hpp"
#include "run_secrets.hpp"

namespace bremlo::bases {

namespace {

bool logs_failures(py::handle self) {
    return truthy(self.attr("called_as_context_mgr")) || truthy(self.attr("dallor"));
}

py::object user_exception(py::handle exc) {
    return kModule.global("BringupExceptionWithTraceback")(exc).attr("get_user_exception")();
}

// "<template> : {text}", or "<template>." when the text is empty.
py::str failure_line(const char* what, py::handle exc) {
    py::str text(exc);
    if (py::len(text) == 0) return str_format("{} failed due to an exception.", what);
    return str_format("{} failed due to an exception : {}", what, text);
}

// Ends the run, and with it the signal handlers' view of it; returns the
// signal handed to it after it was decided, or None.
py::object end_loop_run(py::handle self) {
    py::object handed = attr_or(self, loop_run::kSignal, py::none());
    py::setattr(self, loop_run::kRun, py::none());
    py::setattr(self, loop_run::kSignal, py::none());
    return handed;
}

// A run cut short leaves nothing of its coroutine to go on in a later run
// of the loop (the teardown's): the task is cancelled and the gathering
// future ends with the run's error.  Its outcome counts as retrieved, so it
// is not reported again when the future is collected.
void settle_cut_run(py::handle gathered, py::handle task, py::handle error) {
    if (!truthy(gathered.attr("done")())) {
        gathered.attr("set_exception")(error);
        task.attr("cancel")();
    }
    if (!truthy(gathered.attr("cancelled")())) gathered.attr("exception")();
}

// Runs coroutine_name's coroutine on the worker's loop until it is done,
// keeping the gathering future in task_attr.  A signal that lands outside
// the coroutine while the loop runs ends the run as if the coroutine had
// raised it (see the signal handlers).
void run_on_loop(py::handle self, const char* coroutine_name, const char* task_attr) {
    py::object asyncio = kModule.global("asyncio");
    py::object loop = self.attr("event_loop");
    py::object coro = self.attr(coroutine_name)();
    py::object future;
    try {
        future = asyncio.attr("ensure_future")(coro, py::arg("loop") = loop);
    } catch (py::error_already_set&) {
        // A closed loop never runs the coroutine; close it so it is not
        // reported as never awaited.
        if (truthy(asyncio.attr("iscoroutine")(coro)) && has_attr(coro, "close")) coro.attr("close")();
        throw;
    }
    py::object gathered = asyncio.attr("gather")(future);
    self.attr(task_attr) = gathered;
    py::setattr(self, loop_run::kSignal, py::none());
    py::setattr(self, loop_run::kRun, py::make_tuple(future, gathered));
    try {
        loop.attr("run_until_complete")(gathered);
    } catch (py::error_already_set& e) {
        end_loop_run(self);
        settle_cut_run(gathered, future, e.value());
        throw;
    }
    py::object handed = end_loop_run(self);
    if (!handed.is_none()) raise_obj(handed);
}

// Characters of each text of the stored-exception line.
constexpr Py_ssize_t kStoredMessageLimit = 4000;

void store_exception(py::object self, py::object exc) {
    if (PyExceptionClass_Check(exc.ptr())) exc = exc();
    py::object stored = self.attr("_loop_stored_exception");
    if (!stored.is_none()) {
        // Raised from the stored one and caught at once: the newest failure
        // leads back through every earlier one.
        stored = guard_ordinary([&]() -> py::object { raise_from(exc, stored); },
                                [](py::object chained) { return chained; });
    } else {
        stored = exc;
    }
    self.attr("_loop_stored_exception") = stored;

    py::object signum = attr_or(exc, "signum", py::none());
    if (!truthy(signum) && has_attr(exc, "__context__")) {
        signum = attr_or(exc.attr("__context__"), "signum", py::none());
    }
    bool silenced = truthy(self.attr("interactive")) && signum.equal(kModule.global("signal").attr("SIGINT"));
    if (!silenced) {
        // An orchestrator's message may be of any length: the log keeps a
        // bounded part of each text.
        kModule.log("error", str_format("The following exception was stored : {}\n{}",
                                        masked_bounded_text(builtin("repr")(stored), kStoredMessageLimit),
                                        masked_bounded_text(user_exception(exc), kStoredMessageLimit)));
    }
}

void raise_exception(py::object, py::object exc) {
    kModule.global("request_bringup_worker_server_shutdown")();
    raise_obj(user_exception(exc));
}

// Tears the topology down without raising: a teardown failure is logged
// and stored, chained to what is stored already.
void tear_down_storing_failure(py::object self) {
    guard_ordinary([&] { self.attr("tear_down_topology")(py::arg("raise_stored_exception") = false); },
                   [&](py::object e) {
                       HandledScope handling(e);
                       if (logs_failures(self)) kModule.log("error", failure_line("tear_down_topology", e));
                       self.attr("_store_exception")(e);
                   });
}

void raise_stored_exception_if_present(py::object self, bool do_teardown) {
    if (self.attr("_loop_stored_exception").is_none()) return;
    if (do_teardown) tear_down_storing_failure(self);
    py::object exc = self.attr("_loop_stored_exception");
    self.attr("_loop_stored_exception") = py::none();
    if (logs_failures(self)) kModule.log("error", py::str(user_exception(exc).attr("__cause__")));
    self.attr("_raise_exception")(exc);
}

void on_launch_signal(py::object self, py::object e) {
    HandledScope handling(e);
    py::str text(e);
    if (py::len(text) != 0) kModule.log("info", str_format("Received : {}", text));
    kModule.log("debug", kModule.global("format_exc")());
    self.attr("_store_exception")(e);
    // Made while the signal is being handled: its context is the signal,
    // and storing it chains it to the signal as its cause.
    py::object terminated = kModule.global("TopologyTerminatedDueToSignal")();
    PyException_SetContext(terminated.ptr(), e.inc_ref().ptr());
    self.attr("_store_exception")(terminated);
}

void on_launch_failure(py::object self, py::object e) {
    HandledScope handling(e);
    if (logs_failures(self)) kModule.log("exception", failure_line("launch_topology", e));
    self.attr("_store_exception")(e);
}

// Records what ended the launch.  A signal that arrives while an earlier
// one (or a failure) is being recorded, as a second Ctrl-C or the
// manager's stop request does, is recorded in turn instead of cutting the
// recording short: the stored exception is what makes the launch tear the
// topology down.
void on_launch_exception(py::object self, py::object exc) {
    constexpr int kMaxSignalsWhileRecording = 16;
    for (int round = 0;; ++round) {
        try {
            if (isinstance_of(exc, kModule.global("SignalError"))) {
                on_launch_signal(self, exc);
            } else {
                on_launch_failure(self, exc);
            }
            return;
        } catch (py::error_already_set& again) {
            if (!is_ordinary(again) || round >= kMaxSignalsWhileRecording ||
                !isinstance_of(again.value(), kModule.global("SignalError"))) {
                throw;
            }
            exc = again.value();
        }
    }
}

// What got past a step's own handling of its ordinary failures, held while
// the clean-up after the step runs and then passed on.
struct Passing {
    std::exception_ptr exception;
    bool interrupted = false;  // an interrupt or exit request

    void rethrow() const {
        if (exception) std::rethrow_exception(exception);
    }
};

// guard_ordinary(body, on_error), holding whatever still comes out of it.
template <typename Body, typename OnError>
Passing guard_holding(Body&& body, OnError&& on_error) {
    Passing passing;
    try {
        guard_ordinary(std::forward<Body>(body), std::forward<OnError>(on_error));
    } catch (py::error_already_set& e) {
        passing.exception = std::current_exception();
        passing.interrupted = !is_ordinary(e);
    } catch (...) {
        passing.exception = std::current_exception();
    }
    return passing;
}

void launch_topology(py::object self) {
    if (truthy(self.attr("help"))) return;
    kModule.log("info", "Launching topology...");
    kModule.log("debug", "Installing signal handlers...");
    kModule.global("install_signal_handlers")();

    Passing passing = guard_holding(
        [&] {
            run_on_loop(self, "_launch_topology", "launch_topology_task");
            if (self.attr("_loop_stored_exception").is_none()) {
                kModule.log("info", "Topology has been launched.");
                self.attr("_wait_for_devices_to_be_ready")();
                self.attr("_write_final_actual_tb_yaml_file")();
            }
        },
        [&](py::object e) { on_launch_exception(self, e); });
    // An interrupt, exit request, cancellation or generator exit is never
    // stored (nor is a failure met while one was being stored), so the step
    // below would not tear down what the launch had started: that is done
    // here, once.  What ended the launch is still the exception reported.
    bool cut_short = passing.exception && self.attr("_loop_stored_exception").is_none();
    if (cut_short) tear_down_storing_failure(self);
    try {
        self.attr("_raise_stored_exception_if_present")(py::arg("do_teardown") = true);
    } catch (py::error_already_set& e) {
        // The topology is down; an interrupt or exit request that cut the
        // launch short still reaches the caller rather than the failure
        // stored before it (or by its teardown).
        if (!(passing.interrupted || cut_short) || !is_ordinary(e)) throw;
    }
    passing.rethrow();
}

void tear_down_topology(py::object self, bool raise_stored_exception) {
    bool skip_teardown = truthy(self.attr("skip_teardown"));
    if (skip_teardown && truthy(self.attr("dallor"))) {
        kModule.log("warning",
                    "Topology is not being torn down. It is now the user's responsibility to tear it down manually.");
    }
    bool skip = truthy(self.attr("help")) || self.attr("event_loop").is_none() || truthy(self.attr("shutting_down")) ||
                skip_teardown;
    if (!skip) {
        // Shutting down from here on, before anything that could let a
        // signal handler run: a signal arriving now only warns instead of
        // cutting the teardown off before it starts.
        self.attr("shutting_down") = true;
        kModule.log("info", "Tearing down topology...");
        Passing passing = guard_holding(
            [&] {
                run_on_loop(self, "_tear_down_topology", "tear_down_topology_task");
                kModule.log("info", "Topology has been torn down.");
            },
            [&](py::object e) {
                HandledScope handling(e);
                if (logs_failures(self)) {
                    kModule.log("error", str_format("tear_down_topology failed due to exception : {}", e));
                }
                self.attr("_store_exception")(e);
            });
        // The loop is closed and the policy reset even while an interrupt
        // passes: a later request for the process's loop starts afresh.
        self.attr("event_loop").attr("close")();
        kModule.global("asyncio").attr("set_event_loop_policy")(py::none());
        // An interrupt or exit request goes on as it came; a failure stored
        // before it stays stored instead of replacing it.
        if (raise_stored_exception && !passing.interrupted) {
            self.attr("_raise_stored_exception_if_present")(py::arg("do_teardown") = false);
        }
        passing.rethrow();
    }
    kModule.global("request_bringup_worker_server_shutdown")();
}

// What the base coroutines return: an awaitable coroutine whose first step
// raises NotImplementedError, so `await super()._launch_topology()` and the
// launch both see the missing override.
py::object make_abstract_coroutine_class(py::module_& m) {
    ClassBuilder coro(m, "_AbstractCoroutine", py::tuple(), "", "", false);
    auto fail = [](py::object) -> py::object { raise_obj(builtin("NotImplementedError")); };
    coro.def("__await__", [](py::object self) { return self; });
    coro.def("__iter__", [](py::object self) { return self; });
    coro.def("__next__", fail);
    coro.def("send", [](py::object, py::object) -> py::object { raise_obj(builtin("NotImplementedError")); });
    coro.def("throw", [](py::object, py::object typ, py::args rest) -> py::object {
        if (PyExceptionClass_Check(typ.ptr()) && !rest.empty() && !rest[0].is_none()) {
            raise_obj(typ(rest[0]));
        }
        raise_obj(typ);
    });
    coro.def("close", [](py::object) {});
    import("collections.abc").attr("Coroutine").attr("register")(coro.cls());
    return coro.cls();
}

}  // namespace

void register_lifecycle(py::module_& m, ClassBuilder& worker) {
    worker.def("_store_exception", &store_exception, py::arg("exceptionToSave"));
    worker.def("_raise_stored_exception_if_present", &raise_stored_exception_if_present, py::arg("do_teardown") = true);
    worker.def("_raise_exception", &raise_exception, py::arg("exception_to_raise"));
    worker.def("launch_topology", &launch_topology);
    worker.def("tear_down_topology", &tear_down_topology, py::arg("raise_stored_exception") = true);

    py::object abstract = make_abstract_coroutine_class(m);
    for (const char* name : {"_launch_topology", "_tear_down_topology"}) {
        worker.def(name, [abstract](py::object) { return abstract(); });
    }
}

}  // namespace bremlo::bases
