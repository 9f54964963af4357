// The live log viewer: the framework's `bremlo logs view` serving the run
// directory while the devices are cleaned.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <vector>

#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

// Runs the framework command's entry point in a new interpreter, as its
// console script would.
constexpr const char* kRunEntryPoint =
    "import sys\n"
    "from importlib.metadata import entry_points\n"
    "sys.argv[0] = 'bremlo'\n"
    "sys.exit(entry_points(group='console_scripts')['bremlo'].load()())\n";

// Runs in the viewer's child before its program starts: the viewer ends
// with the run, however the run ends, takes signals again as the run did
// before it held them for the start, and is known as the run's own.
py::cpp_function end_with_run_hook(const sigset_t& mask) {
    const pid_t run_pid = getpid();
    py::object record = import("bremlo.utils.lifetime").attr("record_self");
    return py::cpp_function([run_pid, mask, record]() {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        end_with_parent(run_pid, SIGTERM);
        record();
    });
}

// The framework command of the installation this run belongs to: the
// `bremlo` beside the running interpreter, else that interpreter running
// the command's entry point.  Never the one the search path finds: that may
// be another installation's, or none at all.
py::list framework_command() {
    py::object os = import("os");
    py::object path = os.attr("path");
    py::object executable = import("sys").attr("executable");
    if (!truthy(executable)) raise(builtin("FileNotFoundError"), "the running interpreter is not known");
    py::list command;
    py::object beside = path.attr("join")(path.attr("dirname")(executable), "bremlo");
    if (truthy(path.attr("isfile")(beside)) && truthy(os.attr("access")(beside, os.attr("X_OK")))) {
        command.append(beside);
        return command;
    }
    // No console script there (an interpreter outside a virtual
    // environment): the entry point must be installed for this interpreter.
    py::object entry_points = import("importlib.metadata").attr("entry_points")(py::arg("group") = "console_scripts");
    if (!truthy(entry_points.attr("select")(py::arg("name") = "bremlo"))) {
        raise(builtin("FileNotFoundError"),
              str_of(str_format("no bremlo command beside {} and none installed for it", executable)));
    }
    // -P: the working directory does not shadow the framework's modules.
    for (const char* word : {"-P", "-c", kRunEntryPoint}) command.append(word);
    command.insert(0, executable);
    return command;
}

// Ports to try first for a viewer asked for none: below the range the
// system hands out for port 0, so that no other process's port-0 bind or
// outgoing connection takes the port between this probe and the viewer's
// own bind.
std::vector<int> quiet_ports() {
    constexpr int kTries = 64;
    int lowest = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> lowest;
    const int from = std::max(1024, lowest - 8192);
    std::vector<int> ports;
    if (lowest <= from) return ports;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> between(from, lowest - 1);
    for (int i = 0; i < kTries; ++i) ports.push_back(between(pick));
    return ports;
}

// A port free on `host` now, for a viewer asked for none: the run can then
// say where the viewer is.  None when no address of the host can be bound.
py::object free_port(py::handle host) {
    py::object socket = import("socket");
    return guard_ordinary(
        [&]() -> py::object {
            py::tuple first =
                socket.attr("getaddrinfo")(host, 0, py::arg("type") = socket.attr("SOCK_STREAM"))[py::int_(0)];
            auto bound_port = [&](int port) -> py::object {
                py::list address = builtin("list")(first[4]);
                address[1] = py::int_(port);
                py::object sock = socket.attr("socket")(first[0], first[1], first[2]);
                py::object found = py::none();
                guard_ordinary(
                    [&] {
                        sock.attr("bind")(builtin("tuple")(address));
                        found = py::str(sock.attr("getsockname")()[py::int_(1)]);
                    },
                    [](py::object) {});
                sock.attr("close")();
                return found;
            };
            for (int port : quiet_ports()) {
                py::object found = bound_port(port);
                if (!found.is_none()) return found;
            }
            py::object found = bound_port(0);
            if (found.is_none()) raise(builtin("OSError"), "no port of the host can be bound");
            return found;
        },
        [](py::object) -> py::object { return py::none(); });
}

py::str viewer_address(py::handle host, py::handle port) {
    py::str name = py::str(host);
    // An IPv6 address is bracketed in a URL.
    if (contains(name, ":")) name = str_format("[{}]", name);
    return str_format("http://{}:{}/", name, port);
}

void start_watchdeck(py::object self) {
    py::object runinfo_dir = self.attr("runinfo_dir");
    if (!truthy(self.attr("watchdeck")) || !truthy(runinfo_dir)) {
        self.attr("watchdeck_process") = py::none();
        return;
    }
    root_logger().attr("debug")(str_format("runinfo_dir: {}", runinfo_dir));
    py::object host = self.attr("watchdeck_host");
    py::object port = self.attr("watchdeck_port");
    if (!truthy(port) && py::isinstance<py::str>(host)) port = free_port(host);

    py::list argv;
    for (const char* word : {"logs", "view"}) argv.append(word);
    argv.append(py::str(runinfo_dir));
    argv.append("--watchdeck");
    argv.append("--host");
    argv.append(host);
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

    // The viewer only shows the clean: one that cannot start is said, and
    // the clean goes on without it.
    self.attr("watchdeck_process") = py::none();
    guard_ordinary(
        [&] {
            py::list command = framework_command();
            for (py::handle word : argv) command.append(word);
            // Held until the handle is kept: an interrupt then never leaves a
            // viewer that nothing stops, nor is lost in the at-fork callbacks.
            SignalsHeld held;
            // In a session of its own, signals meant for the whole run (its
            // process group's) leave it alone: the run stops it.
            self.attr("watchdeck_process") =
                kModule.global("subprocess")
                    .attr("Popen")(command, py::arg("close_fds") = true, py::arg("start_new_session") = true,
                                   py::arg("env") = import("bremlo.utils.lifetime").attr("run_environ")(),
                                   py::arg("preexec_fn") = end_with_run_hook(held.previous()));
        },
        [](py::object err) {
            kModule.log(
                "warning",
                str_format("The live log viewer could not be started ({}); the clean goes on without it.", err));
        });
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (self.attr("watchdeck_process").is_none()) return;
    // Started quiet, the viewer shows nothing itself.
    if (truthy(port)) {
        kModule.log("info", str_format("Live log viewer of this run: {}", viewer_address(host, port)));
    } else {
        kModule.log("info", str_format("Live log viewer of this run started on host {}.", host));
    }
}

void stop_watchdeck(py::object self) {
    // None, or not set at all by a start cut short.
    py::object process = attr_or(self, "watchdeck_process", py::none());
    if (process.is_none()) return;
    // Popen.terminate leaves an ended child alone.
    process.attr("terminate")();
}

}  // namespace

void register_viewer(py::module_& /*m*/, ClassBuilder& cls) {
    cls.def("start_watchdeck", &start_watchdeck).def("stop_watchdeck", &stop_watchdeck);
}

}  // namespace bremlo::purvane_main
