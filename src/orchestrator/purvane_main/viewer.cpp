// The live log viewer: the framework's `bremlo logs view` serving the run
// directory while the devices are cleaned.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>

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

// What the run hands the viewer in its environment: the listening socket's
// descriptor number, that of the pipe on which the viewer says it serves,
// and the callback token, which on the command line every user of the
// machine could read.
constexpr const char* kSocketFdEnv = "BREMLO_VIEWER_SOCKET_FD";
constexpr const char* kReadyFdEnv = "BREMLO_VIEWER_READY_FD";
constexpr const char* kCallbackTokenEnv = "BREMLO_VIEWER_CALLBACK_TOKEN";
constexpr int kListenBacklog = 128;
constexpr long kHighestPort = 65535;
// How long a viewer may take to serve once started (an interpreter starting
// on a loaded machine), and to end once it has closed its end of the pipe.
constexpr double kReadyBound = 60.0;
constexpr double kEndBound = 10.0;

// The port the viewer is asked for: 0 (one the system picks) when none.
py::int_ port_number(py::handle port) {
    if (!truthy(port)) return py::int_(0);
    py::object number = guard_ordinary([&]() -> py::object { return builtin("int")(port); },
                                       [](py::object) -> py::object { return py::none(); });
    if (number.is_none() || number < py::int_(0) || py::int_(kHighestPort) < number) {
        raise(builtin("ValueError"), str_of(str_format("the port {!r} is not a port number (0 to 65535)", port)));
    }
    return number;
}

// Closes a socket on every way out; what the close raises is dropped.
struct ClosedAtEnd {
    py::object sock = py::none();
    ClosedAtEnd() = default;
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
    ~ClosedAtEnd() {
        if (sock.is_none()) return;
        py::error_scope keep_pending;
        try {
            sock.attr("close")();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
};

// A socket listening on `host` and the port asked for (or one the system
// picks), which the run hands to the viewer: bound before the run says
// where the viewer is, so that the address said is the viewer's own,
// whatever else takes ports meanwhile.  A name with addresses of both
// kinds gets its IPv4 one; an empty host is every address.
py::object listening_socket(py::handle host, py::handle port) {
    if (!py::isinstance<py::str>(host)) {
        raise(builtin("TypeError"),
              str_of(str_format("expected str for the host, not {}", builtin("type")(host).attr("__name__"))));
    }
    py::object socket = import("socket");
    py::object name = truthy(host) ? py::reinterpret_borrow<py::object>(host) : py::object(py::none());
    py::list found = socket.attr("getaddrinfo")(name, port_number(port), py::arg("type") = socket.attr("SOCK_STREAM"),
                                                py::arg("flags") = socket.attr("AI_PASSIVE"));
    py::object chosen = found[0];
    const py::object ipv4 = socket.attr("AF_INET");
    for (py::handle info : found) {
        if (ipv4.equal(info[py::int_(0)])) {
            chosen = py::reinterpret_borrow<py::object>(info);
            break;
        }
    }
    py::object sock = socket.attr("socket")(chosen[py::int_(0)], chosen[py::int_(1)], chosen[py::int_(2)]);
    try {
        // A port an earlier viewer left in TIME_WAIT is free again; one
        // another socket listens on stays refused.
        sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(chosen[py::int_(4)]);
        sock.attr("listen")(kListenBacklog);
    } catch (py::error_already_set&) {
        ClosedAtEnd closed;
        closed.sock = sock;
        throw;
    }
    return sock;
}

// Where the run says its viewer is: the address its socket was bound to, by
// number, so that no other address of a name (another user's socket on
// `::1` where the run bound 127.0.0.1) stands in for it.  A socket on every
// address is said by the loopback address of its kind, which a browser
// opens and which no other socket can hold beside it.
py::str viewer_address(py::handle sock) {
    py::tuple bound = sock.attr("getsockname")();
    py::object ip = import("ipaddress").attr("ip_address")(bound[0]);
    const bool v6 = py::int_(6).equal(ip.attr("version"));
    py::str host = truthy(ip.attr("is_unspecified")) ? py::str(v6 ? "::1" : "127.0.0.1") : py::str(ip);
    // An address of one interface (link-local) is named with it.
    if (v6 && bound.size() > 3 && truthy(bound[3])) {
        host = str_format("{}%25{}", host, import("socket").attr("if_indextoname")(bound[3]));
    }
    // An IPv6 address is bracketed in a URL.
    if (v6) host = str_format("[{}]", host);
    return str_format("http://{}:{}/", host, bound[1]);
}

// A pipe's two ends, closed on every way out unless let go.
struct PipeEnds {
    int read = -1;
    int write = -1;
    PipeEnds() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        read = fds[0];
        write = fds[1];
    }
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    ~PipeEnds() {
        close_write();
        if (read >= 0) close(read);
    }
    void close_write() {
        if (write >= 0) close(write);
        write = -1;
    }
};

// Waits until the viewer says it serves; raises when it ended first or was
// not serving within the bound.  Signals are taken meanwhile.
void await_serving(py::handle process, int ready) {
    py::list watched;
    watched.append(py::int_(ready));
    py::list readable = import("select").attr("select")(watched, py::list(), py::list(), kReadyBound)[py::int_(0)];
    if (!truthy(readable)) {
        raise(builtin("RuntimeError"), str_of(str_format("it was not serving after {:g} s", py::float_(kReadyBound))));
    }
    if (truthy(import("os").attr("read")(ready, 1))) return;
    // Its end of the pipe closed unsaid: it is ending.
    py::object code = process.attr("wait")(py::arg("timeout") = kEndBound);
    raise(builtin("RuntimeError"), str_of(str_format("it ended before it served, with exit status {}", code)));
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

    // Each value is joined to its option, and a folder that begins with a
    // dash is written from the current one: whatever a value begins with,
    // the viewer takes it as a value, never as an option.
    py::list argv;
    for (const char* word : {"logs", "view"}) argv.append(word);
    py::str folder = py::str(runinfo_dir);
    argv.append(truthy(folder.attr("startswith")("-")) ? py::str(str_format("./{}", folder)) : folder);
    argv.append("--watchdeck");
    argv.append(str_format("--host={}", host));
    if (truthy(port)) argv.append(str_format("--port={}", port));
    py::object url = self.attr("watchdeck_callback_url");
    if (truthy(url)) {
        argv.append(str_format("--callback-url={}", url));
        argv.append("--no-browser");
    }
    argv.append("-q");
    // The token goes to the child only, in its environment, which only the
    // run's user can read.
    py::object token = self.attr("watchdeck_callback_token");

    // The viewer only shows the clean: one that cannot start, cannot listen
    // or ends before it serves is said, and the clean goes on without it.
    self.attr("watchdeck_process") = py::none();
    auto not_started = [&](py::object err) {
        // One started already serves nobody: it is ended.
        py::object process = self.attr("watchdeck_process");
        self.attr("watchdeck_process") = py::none();
        if (!process.is_none()) {
            process.attr("kill")();
            process.attr("wait")();
        }
        kModule.log(
            "warning",
            str_format("The live log viewer could not be started ({}); the clean goes on without it.", reason_of(err)));
    };
    ClosedAtEnd listener;  // the run's copy: the viewer holds its own
    std::optional<PipeEnds> ready;
    py::object address = py::none();
    guard_ordinary(
        [&] {
            listener.sock = listening_socket(host, port);
            address = viewer_address(listener.sock);
            py::object fd = listener.sock.attr("fileno")();
            py::list command = framework_command();
            for (py::handle word : argv) command.append(word);
            py::object env = import("bremlo.utils.lifetime").attr("run_environ")();
            ready.emplace();
            env[py::str(kSocketFdEnv)] = py::str(fd);
            env[py::str(kReadyFdEnv)] = py::str(py::int_(ready->write));
            if (truthy(token)) env[py::str(kCallbackTokenEnv)] = token;
            // Held until the handle is kept: an interrupt then never leaves a
            // viewer that nothing stops, nor is lost in the at-fork callbacks.
            SignalsHeld held;
            // In a session of its own, signals meant for the whole run (its
            // process group's) leave it alone: the run stops it.
            self.attr("watchdeck_process") =
                kModule.global("subprocess")
                    .attr("Popen")(command, py::arg("close_fds") = true,
                                   py::arg("pass_fds") = py::make_tuple(fd, ready->write),
                                   py::arg("start_new_session") = true, py::arg("env") = env,
                                   py::arg("preexec_fn") = end_with_run_hook(held.previous()));
        },
        not_started);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (self.attr("watchdeck_process").is_none()) return;
    ready->close_write();
    guard_ordinary([&] { await_serving(self.attr("watchdeck_process"), ready->read); }, not_started);
    if (self.attr("watchdeck_process").is_none()) return;
    // Started quiet, the viewer shows nothing itself.
    kModule.log("info", str_format("Live log viewer of this run: {}", address));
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
