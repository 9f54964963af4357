#include <unistd.h>

#include <array>
#include <string>

#include "attrs.hpp"
#include "signals.hpp"

namespace bremlo::signals {

namespace {

// The signals that end a launch, in the order they are bound.
constexpr std::array<const char*, 10> kTeardownSignals = {
    "SIGUSR2", "SIGHUP", "SIGINT", "SIGQUIT", "SIGABRT", "SIGPIPE", "SIGTERM", "SIGBUS", "SIGSYS", "SIGTRAP",
};

void exit_handler() {
    kModule.log("debug", "In _exit_handler.");
    py::object instances = kModule.global("bringup_globals")[py::str("bringup_instances")];
    for (py::handle entry : instances) {
        if (is_worker_entry(entry) && !truthy(entry.attr("shutting_down"))) entry.attr("tear_down_topology")();
    }
}

void install_exit_handler() { kModule.global("atexit").attr("register")(kModule.global("_exit_handler")); }

pid_t bound_pid = 0;

void install_signal_handlers() {
    py::object signal = kModule.global("signal");
    py::object handler = kModule.global("_signal_handler");
    // Set first: a signal handled while the handlers are bound is this
    // process's own.
    bound_pid = getpid();
    for (const char* name : kTeardownSignals) signal.attr("signal")(signal.attr(name), handler);
}

void break_into_debug(py::object /*unused_sig*/, py::object frame) {
    // The interrupted code's names win over its globals, and both over _frame.
    py::dict ns;
    ns["_frame"] = frame;
    ns.attr("update")(frame.attr("f_globals"));
    ns.attr("update")(frame.attr("f_locals"));
    py::object console = kModule.global("code").attr("InteractiveConsole")(ns);
    py::object stack = py::str("").attr("join")(kModule.global("traceback").attr("format_stack")(frame));
    py::object banner = py::str("Signal recieved : entering python shell.\nTraceback:\n") + stack;
    console.attr("interact")(banner);
}

// The console is bound instead in each process forked from here (the
// bring-up worker among them): there the forking thread is the main
// thread.  A child gets it as it would have inherited it from a load on the
// main thread, unless SIGUSR1 has been bound otherwise since this load.
void bind_console_in_forks(py::handle signal) {
    py::object found = signal.attr("getsignal")(signal.attr("SIGUSR1"));
    py::cpp_function bind_in_child([found] {
        guard_ordinary(
            [&] {
                py::object signal = kModule.global("signal");
                py::object usr1 = signal.attr("SIGUSR1");
                if (!signal.attr("getsignal")(usr1).equal(found)) return;
                signal.attr("signal")(usr1, kModule.global("_break_into_debug"));
            },
            [](py::object) {});
    });
    import("os").attr("register_at_fork")(py::arg("after_in_child") = bind_in_child);
}

}  // namespace

pid_t bound_in() { return bound_pid; }

bool is_worker_entry(py::handle entry) { return truthy(entry) && has_attr(entry, "shutting_down"); }

void register_handlers(py::module_& m) {
    m.def("_exit_handler", &exit_handler, "Try and make very sure that we take the topology down!");
    m.def("_install_exit_handler", &install_exit_handler,
          " Install handler that executes just before the process exits. ");
    m.def("install_signal_handlers", &install_signal_handlers,
          " Set up handlers for all possible signals to ensure the\n"
          "    virtual testbed gets taken down correctly. ");
    m.def("_break_into_debug", &break_into_debug,
          "Interrupt running process, and provide a python prompt for\n"
          "    interactive debugging.",
          py::arg("unused_sig"), py::arg("frame"));

    // Any process that loads the bring-up framework gets the console on SIGUSR1.
    py::object signal = m.attr("signal");
    try {
        signal.attr("signal")(signal.attr("SIGUSR1"), m.attr("_break_into_debug"));
    } catch (py::error_already_set& e) {
        // Loaded off the main thread, where no signal can be bound.
        if (!e.matches(PyExc_ValueError)) throw;
        bind_console_in_forks(signal);
    }
}

}  // namespace bremlo::signals
