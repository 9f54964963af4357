#include <unistd.h>

#include <string>

#include "signals.hpp"

namespace bremlo::signals {

namespace {

py::str message(py::handle self) { return py::str("SIGNAL RECEIVED: ") + py::str(self.attr("signame")); }

// The signal's own name (SIGINT for 2, SIGABRT for 6), never a mask or
// handler constant or an alias; the number as text when no signal has it.
py::object signame_of(py::handle signum) {
    return guard_ordinary([&]() -> py::object { return kModule.global("signal").attr("Signals")(signum).attr("name"); },
                          [&](py::object) -> py::object { return py::str(signum); });
}

void signal_handler(py::object signum, py::object frame) {
    // A process forked from the bound one (a lab element started with
    // multiprocessing, say) holds copies of the workers but is none of them:
    // a SignalError there would only be caught by its own code, and a
    // SIGTERM meant to end it would not.
    if (bound_in() != 0 && bound_in() != getpid()) {
        act_as_default(signum, frame);
        return;
    }
    py::object signal = kModule.global("signal");
    py::object instances = kModule.global("bringup_globals")[py::str("bringup_instances")];
    for (py::handle entry : instances) {
        if (!is_worker_entry(entry)) continue;
        if (signum.equal(signal.attr("SIGQUIT"))) {
            kModule.log("debug", "Received SIGQUIT : entering debugger");
            kModule.global("pdb").attr("set_trace")();
            continue;
        }
        if (signum.equal(signal.attr("SIGUSR2"))) {
            kModule.log("debug", "Received exit signal due to async exception (SIGUSR2)");
            deliver(entry, kModule.global("SignalError")(signum, frame), frame);
            return;
        }
        const std::string number = str_of(signum);
        if (truthy(entry.attr("shutting_down"))) {
            kModule.global("warnings").attr("warn")("Ignoring received " + number + " signal -- shutting down already");
            continue;
        }
        kModule.log("debug", "Received " + number + " signal");
        deliver(entry, kModule.global("SignalError")(signum, frame), frame);
        return;
    }
}

}  // namespace

void act_as_default(py::handle signum, py::handle frame) {
    py::object signal = kModule.global("signal");
    if (signum.equal(signal.attr("SIGINT"))) {
        py::object interrupt = signal.attr("default_int_handler");
        signal.attr("signal")(signum, interrupt);
        interrupt(signum, frame);
    } else if (signum.equal(signal.attr("SIGPIPE"))) {
        // The interpreter ignores it, so that a write to a closed pipe fails.
        signal.attr("signal")(signum, signal.attr("SIG_IGN"));
    } else {
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        signal.attr("raise_signal")(signum);
    }
}

void register_signal_error(py::module_& m, ClassBuilder& c) {
    py::object base = builtin("Exception");
    c.def("_get_signame", [](py::object self) { return signame_of(self.attr("signum")); });
    c.def(
        "__init__",
        [base](py::object self, py::object signum, py::object frame) {
            self.attr("signum") = signum;
            self.attr("frame") = frame;
            self.attr("signame") = self.attr("_get_signame")();
            base.attr("__init__")(self, message(self));
        },
        py::arg("signum"), py::arg("frame"));
    c.def("__str__", [](py::object self) { return message(self); });

    m.def("_signal_handler", &signal_handler, py::arg("signum"), py::arg("frame"));
}

}  // namespace bremlo::signals
