// The live log viewer: the framework's `bremlo logs view` serving the run
// directory while the devices are cleaned.
#include <csignal>

#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

// Runs in the viewer's child before its program starts: the viewer ends
// with the run, however the run ends, and takes signals again as the run
// did before it held them for the start.
py::cpp_function end_with_run_hook(const sigset_t& mask) {
    const pid_t run_pid = getpid();
    return py::cpp_function([run_pid, mask]() {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        end_with_parent(run_pid, SIGTERM);
    });
}

void start_watchdeck(py::object self) {
    py::object runinfo_dir = self.attr("runinfo_dir");
    if (!truthy(self.attr("watchdeck")) || !truthy(runinfo_dir)) {
        self.attr("watchdeck_process") = py::none();
        return;
    }
    root_logger().attr("debug")(str_format("runinfo_dir: {}", runinfo_dir));
    py::list argv;
    for (const char* word : {"bremlo", "logs", "view"}) argv.append(word);
    argv.append(py::str(runinfo_dir));
    argv.append("--watchdeck");
    argv.append("--host");
    argv.append(self.attr("watchdeck_host"));
    py::object port = self.attr("watchdeck_port");
    if (truthy(port)) {
        argv.append("--port");
        argv.append(port);
    }
    py::object url = self.attr("watchdeck_callback_url");
    if (truthy(url)) {
        argv.append("--callback-url");
        argv.append(url);
        argv.append("--no-browser");
    }
    // The token goes to the child only; the vector is never logged.
    py::object token = self.attr("watchdeck_callback_token");
    if (truthy(token)) {
        argv.append("--callback-token");
        argv.append(token);
    }
    argv.append("-q");
    {
        // Held until the handle is kept: an interrupt then never leaves a
        // viewer that nothing stops, nor is lost in the at-fork callbacks.
        SignalsHeld held;
        self.attr("watchdeck_process") = kModule.global("subprocess")
                                             .attr("Popen")(argv, py::arg("close_fds") = true,
                                                            py::arg("preexec_fn") = end_with_run_hook(held.previous()));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void stop_watchdeck(py::object self) {
    py::object process = self.attr("watchdeck_process");
    if (process.is_none()) return;
    // Popen.terminate leaves an ended child alone.
    process.attr("terminate")();
}

}  // namespace

void register_viewer(py::module_& /*m*/, ClassBuilder& cls) {
    cls.def("start_watchdeck", &start_watchdeck).def("stop_watchdeck", &stop_watchdeck);
}

}  // namespace bremlo::purvane_main
