#include "worker.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <string>

#include "lifetime.hpp"

namespace bremlo::worker {

using namespace pybind11::literals;

namespace {

py::object cleaner_class_name(py::handle self) { return py::type::of(self.attr("cleaner")).attr("__name__"); }

// "<prefix><device name>' using '<cleaner class><suffix>"
py::str progress_text(py::handle self, const char* prefix, const char* suffix) {
    py::str name(self.attr("device").attr("name"));
    py::str cls(cleaner_class_name(self));
    return py::str("").attr("join")(py::make_tuple(prefix, name, "' using '", cls, suffix));
}

py::str failure_message(py::handle self) {
    // Joined as Python text: a device or class name may hold characters
    // that do not convert to UTF-8 (undecodable bytes of a file or name).
    return py::str("").attr("join")(py::make_tuple(
        "Caught error while attempting to clean device:\n  cleaner = ", py::str(cleaner_class_name(self)),
        "\n   device = ", py::str(self.attr("device")),
        "\n      pid = ", py::str(kModule.global("os").attr("getpid")()), "\n\n"));
}

void log_reporting_failure(py::handle self, const char* what, py::handle exc) {
    py::object name = attr_or(self.attr("device"), "name", py::str("?"));
    kModule.log("error", "Could not %s for the failed clean of device '%s'", what, name,
                "exc_info"_a = exc_info_of(exc));
}

// A failure raised while handling the cleaner's exception carries that
// exception as its context, as a raise inside an except clause would.
template <typename Body>
void within_handler(py::handle cleaner_exc, Body&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        py::object value = e.value();
        auto context_now = py::reinterpret_steal<py::object>(PyException_GetContext(value.ptr()));
        if (value.ptr() != cleaner_exc.ptr() && !context_now) {
            py::object context = py::reinterpret_borrow<py::object>(cleaner_exc);
            PyException_SetContext(value.ptr(), context.release().ptr());
        }
        throw;
    }
}

// Reporting a failure must not cost the device its result message: a
// failing message, detail or result is logged and the clean goes on to put
// the message on the queue.
template <typename Body>
bool reporting_step(py::handle self, const char* what, Body&& body) {
    return guard_ordinary(
        [&] {
            body();
            return true;
        },
        [&](py::object exc) {
            log_reporting_failure(self, what, exc);
            return false;
        });
}

void handle_cleaner_failure(py::object self, py::object exc) {
    py::object message = py::str("Caught error while attempting to clean device:\n\n");
    reporting_step(self, "build the failure message", [&] { message = failure_message(self); });

    within_handler(exc, [&] {
        self.attr("err") = kModule.global("CleanExceptionWithTraceback")(exc, self.attr("device").attr("name"));
    });
    py::object tb = self.attr("err").attr("tb");

    py::object reporter = self.attr("reporter");
    reporting_step(self, "add the failure detail", [&] { reporter.attr("add_detail")("detail"_a = message + tb); });
    bool result_set = reporting_step(self, "record the failed result", [&] {
        self.attr("result") = kModule.global("Failed").attr("clone")("reason"_a = message, "data"_a = tb);
    });
    if (!result_set) {
        // Never let the section close as passed.
        self.attr("result") = kModule.global("Failed");
    }

    if (truthy(self.attr("_debug"))) {
        within_handler(exc, [&] { kModule.global("post_mortem")("t"_a = exc.attr("__traceback__")); });
    }
}

// What a clean hands back instead of cleaning: a coroutine (async def), a
// generator or another awaitable, whose body has not run.  Nothing for any
// other value, which is of no interest.
struct Deferred {
    const char* kind;
    bool closable;  // closing it runs none of it
};

std::optional<Deferred> deferred_kind(py::handle returned) {
    py::object inspect = kModule.global("inspect");
    if (truthy(inspect.attr("iscoroutine")(returned))) return Deferred{"a coroutine", true};
    if (truthy(inspect.attr("isgenerator")(returned))) return Deferred{"a generator", true};
    if (truthy(inspect.attr("isasyncgen")(returned))) return Deferred{"an asynchronous generator", false};
    if (truthy(inspect.attr("isawaitable")(returned))) return Deferred{"an awaitable", false};
    return std::nullopt;
}

// A clean that did not run fails its device, naming the cleaner.  What it
// returned is not run; a coroutine or generator is closed, so that it does
// not warn of never being awaited.
void refuse_deferred_clean(py::handle self, py::handle returned) {
    std::optional<Deferred> deferred = deferred_kind(returned);
    if (!deferred) return;
    if (deferred->closable) guard_ordinary([&] { returned.attr("close")(); }, [](py::object) {});
    py::str text = py::str("Cleaner '{}' did not clean device '{}': its clean returned {}, which was never run")
                       .format(cleaner_class_name(self), py::str(self.attr("device").attr("name")), deferred->kind);
    raise_obj(builtin("TypeError")(text));
}

void init(py::handle cls, py::object self, py::object cleaner, py::object device, py::object reporter,
          py::object logfile, py::object queue, py::object timeout, py::object debug_) {
    self.attr("cleaner") = cleaner;
    self.attr("device") = device;
    py::object plugin = optional_attr(reporter, "plugin").value_or(py::none());
    self.attr("uid") = kModule.global("TestableId")(self.attr("device").attr("alias"), "parent"_a = plugin);
    self.attr("reporter") = kModule.global("PurvaneDeviceReporter")(self, "parent"_a = reporter);
    self.attr("logfile") = logfile;
    self.attr("_queue") = queue;
    self.attr("timeout") = timeout;
    self.attr("_debug") = debug_;
    self.attr("__result__") = py::none();

    py::dict cleaner_kwargs;
    cleaner_kwargs["device"] = device;
    py::object clean_args = kModule.global("getfullargspec")(cleaner.attr("clean")).attr("args");
    if (contains(clean_args, py::str("steps"))) {
        cleaner_kwargs["steps"] = kModule.global("PurvaneSteps")("parent"_a = self);
    }
    if (contains(clean_args, py::str("reporter"))) {
        cleaner_kwargs["reporter"] = self.attr("reporter");
    }
    super_(cls, self).attr("__init__")("target"_a = cleaner.attr("clean"), "kwargs"_a = cleaner_kwargs);
}

// A worker never outlives the run that forked it: it gets SIGKILL when its
// parent goes.
void end_with_run() {
    py::object parent = import("multiprocessing").attr("parent_process")();
    if (!parent.is_none()) end_with_parent(parent.attr("pid").cast<pid_t>(), SIGKILL);
}

// What the cleaner starts is the worker's own: orphans among it come back to
// the worker, and it carries the device's name and the run's mark (the run
// can tell whose it is if the worker does not live to end it).
void own_what_the_cleaner_starts(py::handle self) {
    make_subreaper();
    guard_ordinary(
        [&] {
            py::str device(self.attr("device").attr("name"));
            kModule.global("os").attr("environ")[kCleanDeviceEnv] = device;
            kModule.global("join_run")(device);
        },
        [](py::object) {});
}

// How end_leftovers goes about the cleaner's processes: all under `keeper`
// (0: this process) but `spare`, named by the device.
LeftoverSweep cleaner_sweep(py::handle self, pid_t keeper = 0, pid_t spare = 0) {
    LeftoverSweep sweep = module_sweep(kModule);
    sweep.device = str_of(self.attr("device").attr("name"));
    sweep.root = keeper;
    if (spare != 0) sweep.skip = {spare};
    return sweep;
}

// Ends what the cleaner started and left running, with one warning naming
// the device.  A failure of its own is logged: it costs neither the result
// nor the worker's exit status.
void end_cleaner_leftovers(const LeftoverSweep& sweep) {
    guard_ordinary([&] { end_leftovers(sweep); },
                   [&](py::object exc) {
                       kModule.log("error", str_format("Could not end what the cleaner left running: {}", exc),
                                   "exc_info"_a = exc_info_of(exc));
                   });
}

// The clean itself, in the process that runs the cleaner; what it leaves
// running is ended once its result is sent (everything under `keeper`, the
// worker, but this process).
void clean_here(py::object self, pid_t keeper) {
    const LeftoverSweep leftovers = cleaner_sweep(self, keeper, keeper == 0 ? 0 : getpid());
    kModule.log("info", progress_text(self, "Starting to clean device '", "'"));
    self.attr("err") = py::none();
    if (truthy(self.attr("_debug"))) {
        // The post-mortem debugger reads the terminal, which the process
        // base replaced with /dev/null in the child.
        kModule.global("sys").attr("stdin") = builtin("open")("/dev/stdin");
    }
    self.attr("reporter").attr("start")();

    try {
        guard_ordinary(
            [&] {
                py::object target = self.attr("_target");
                py::tuple args = py::tuple(self.attr("_args"));
                py::dict kwargs = py::dict(self.attr("_kwargs"));
                refuse_deferred_clean(self, target(*args, **kwargs));
            },
            [&](py::object exc) { handle_cleaner_failure(self, exc); });
        py::object device = self.attr("device");
        py::tuple message = py::make_tuple(device.attr("name"), self.attr("err"), device.attr("clean"));
        self.attr("_queue").attr("put")(message);
    } catch (py::error_already_set&) {
        // Interrupted, or the result could not be sent: what the cleaner
        // started goes with the worker.
        end_cleaner_leftovers(leftovers);
        throw;
    }
    end_cleaner_leftovers(leftovers);
    kModule.log("info", progress_text(self, "Finished cleaning device '", "'."));
    self.attr("reporter").attr("stop")();
}

// The worker keeps the cleaner's process: it adopts what the cleaner's
// processes leave orphaned and reaps each as it ends, as init would (it
// starts no other process itself, so every other child it has is an orphan
// that no one else waits for; the cleaner's own children are the
// cleaner's).  SIGTERM (the run stopping the device) ends the cleaner's
// process and everything under it.  Group signals (Ctrl-C, a closed
// terminal) are the cleaner's to take.

struct CleanerEnd {
    bool done = false;
    int status = 0;
};

void reap_ended_children(pid_t cleaner, CleanerEnd& end) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        if (pid == cleaner) end = {true, status};
    }
}

// Leaves the process as the cleaner's process left: its exit status, or
// killed by its signal (without a core of its own).
[[noreturn]] void exit_as(int status) {
    if (WIFSIGNALED(status)) {
        const int signum = WTERMSIG(status);
        rlimit core{};
        if (getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &core);
        }
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(signum, &plain, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signum);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), signum);
        _exit(128 + signum);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void keep_cleaner(py::object self, pid_t cleaner, const sigset_t& previous) {
    // Plain C from here on where it can be: what the keeper touches of the
    // interpreter's memory, it copies.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signum : {SIGINT, SIGHUP}) sigaction(signum, &ignore, nullptr);
    // SIGCHLD and SIGTERM stay held: they are taken one at a time below.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    sigset_t mask = previous;
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    CleanerEnd end;
    // Made only when it is needed (it reads the interpreter's memory): the
    // cleaner's process is never named as a leftover, and its exit status is
    // kept if the sweep reaps it.
    auto sweep = [&] {
        LeftoverSweep made = cleaner_sweep(self);
        made.quiet = {cleaner};
        made.reaped = [&](pid_t pid, int status) {
            if (pid == cleaner) end = {true, status};
        };
        return made;
    };
    for (;;) {
        reap_ended_children(cleaner, end);
        if (end.done) break;
        siginfo_t info{};
        if (sigwaitinfo(&waited, &info) == SIGTERM) {
            end_cleaner_leftovers(sweep());
            break;
        }
    }
    // The sweep (and the interpreter) only where something is left.
    if (!live_descendants().empty()) end_cleaner_leftovers(sweep());
    reap_ended_children(cleaner, end);
    if (!end.done) {
        // Outlived even SIGKILL (uninterruptible sleep): the worker ends as
        // though it had been killed (SIGKILL's number is that wait status).
        kill(cleaner, SIGKILL);
        end = {true, SIGKILL};
    }
    exit_as(end.status);
}

void run(py::object self) {
    end_with_run();
    own_what_the_cleaner_starts(self);
    // Called as a plain method rather than as the body of the worker's own
    // process: the clean runs right here.
    if (!kModule.global("multiprocessing").attr("current_process")().is(self)) return clean_here(self, 0);
    // Held across the fork: neither process may be cut off by a signal
    // before it has set up how it takes them.
    sigset_t held;
    sigemptyset(&held);
    for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&held, signum);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    // The worker waits for its children itself; the cleaner's process gets
    // SIGCHLD as the run's process had it, but never the run's own handler.
    py::object signal = import("signal");
    py::object sigchld = signal.attr("SIGCHLD");
    const bool ignored = signal.attr("getsignal")(sigchld).is(signal.attr("SIG_IGN"));
    signal.attr("signal")(sigchld, signal.attr("SIG_DFL"));
    const pid_t keeper = getpid();
    pid_t cleaner = -1;
    try {
        cleaner = kModule.global("os").attr("fork")().cast<pid_t>();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        // No process to be had: the clean runs in the worker itself.
        kModule.log("warning", str_format("Could not start a process of its own for the cleaner ({}); it runs in "
                                          "the worker.",
                                          e.value()));
    }
    if (cleaner > 0) keep_cleaner(self, cleaner, previous);
    if (cleaner == 0) end_with_parent(keeper, SIGKILL);
    if (ignored) signal.attr("signal")(sigchld, signal.attr("SIG_IGN"));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    clean_here(self, cleaner == 0 ? keeper : 0);
}

}  // namespace

void register_worker(py::module_& /*m*/, ClassBuilder& cls) {
    py::handle worker_cls = cls.cls();
    cls.def(
        "__init__",
        [worker_cls](py::object self, py::object cleaner, py::object device, py::object reporter, py::object logfile,
                     py::object queue, py::object timeout, py::object debug_) {
            init(worker_cls, std::move(self), std::move(cleaner), std::move(device), std::move(reporter),
                 std::move(logfile), std::move(queue), std::move(timeout), std::move(debug_));
        },
        py::arg("cleaner"), py::arg("device"), py::arg("reporter"), py::arg("logfile"), py::arg("queue"),
        py::arg("timeout"), py::arg("debug_") = false);
    cls.def("run", &run);
    cls.def_property(
        "result",
        [](py::object self) -> py::object {
            py::object value = self.attr("__result__");
            return value.is_none() ? kModule.global("Passed") : value;
        },
        [](py::object self, py::object value) { self.attr("__result__") = value; });
}

}  // namespace bremlo::worker
