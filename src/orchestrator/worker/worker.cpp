#include "worker.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// A worker never outlives the launcher that forked it: it gets SIGKILL when
// its parent goes.
void end_with_run() {
    py::object parent = import("multiprocessing").attr("parent_process")();
    if (!parent.is_none()) end_with_parent(parent.attr("pid").cast<pid_t>(), SIGKILL);
}

// What the cleaner starts carries the device's name and the run's mark, so
// the run can tell whose it is once it is left running.
void mark_what_the_cleaner_starts(py::handle self) {
    guard_ordinary(
        [&] {
            py::str device(self.attr("device").attr("name"));
            kModule.global("os").attr("environ")[kCleanDeviceEnv] = device;
            kModule.global("join_run")(device);
        },
        [](py::object) {});
}

// Whatever still runs under the worker once its clean is over is left
// running by the cleaner: it is written in the run's records as the
// device's, so that the launcher, which adopts it when the worker ends,
// ends it in the device's name, whatever environment it was started with.
void hand_over_leftovers() noexcept {
    // Most cleaners leave nothing: then nothing of the interpreter is
    // touched here (each touch would copy a page of the launcher's).
    if (children_of(getpid()).empty()) return;
    py::error_scope keep_pending;
    try {
        kModule.global("record_descendants")();
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

// The clean, in the worker itself.
void clean(py::object self) {
    kModule.log("info", progress_text(self, "Starting to clean device '", "'"));
    self.attr("err") = py::none();
    if (truthy(self.attr("_debug"))) {
        // The post-mortem debugger reads the terminal, which the process
        // base replaced with /dev/null in the child.
        kModule.global("sys").attr("stdin") = builtin("open")("/dev/stdin");
    }
    self.attr("reporter").attr("start")();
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
    kModule.log("info", progress_text(self, "Finished cleaning device '", "'."));
    self.attr("reporter").attr("stop")();
}

void run(py::object self) {
    end_with_run();
    mark_what_the_cleaner_starts(self);
    try {
        clean(self);
    } catch (py::error_already_set&) {
        hand_over_leftovers();
        throw;
    }
    hand_over_leftovers();
}

// What the workers of the calling launcher left running (all its
// processes but `keep`, its live workers, with what runs under them): with
// `only`, those of the devices named there.  Each device's are named in one
// warning, by the run's records: the device a worker handed them over as,
// the device a process was started for, or none known.
LeftoverSweep launcher_sweep(const std::vector<pid_t>& keep, const std::optional<py::set>& only) {
    LeftoverSweep sweep = module_sweep(kModule);
    sweep.keep = keep;
    auto run = std::make_shared<RunProcesses>(RunProcesses::current());
    sweep.refresh = [run] { run->refresh(); };
    // Everything under the launcher is the run's, known or not.
    sweep.owner = [run, only](pid_t pid) -> std::optional<std::string> {
        std::string device = run->owner(pid).value_or("");
        if (only && !only->contains(py::str(text_from(device)))) return std::nullopt;
        return device;
    };
    return sweep;
}

size_t end_launcher_leftovers(const std::vector<pid_t>& keep, const std::optional<py::set>& only) {
    return end_leftovers(launcher_sweep(keep, only));
}

// Ends what the run's records and marks tell is the run's (of the devices
// in `only`, when given) but no longer runs under this process, the run's:
// what a helper that died kept.  What runs under `keep` is left alone.
size_t end_run_strays(const std::optional<py::set>& only, const std::vector<pid_t>& keep) {
    auto run = std::make_shared<RunProcesses>(RunProcesses::current());
    if (!run->active()) return 0;
    LeftoverSweep sweep = module_sweep(kModule);
    sweep.keep = keep;
    sweep.refresh = [run] { run->refresh(); };
    sweep.walk = [run](const std::vector<pid_t>& kept) { return run_strays(*run, kept); };
    sweep.owner = [run, only](pid_t pid) -> std::optional<std::string> {
        std::optional<std::string> device = run->owner(pid);
        if (device && only && !only->contains(py::str(text_from(*device)))) return std::nullopt;
        return device;
    };
    return end_leftovers(sweep);
}

// Writes every live process under `root` in the run's records as the device
// the records give it now, so that it is still known as the run's (and
// whose) once `root` has gone and it has gone with it.
void record_tree(pid_t root) {
    RunProcesses run = RunProcesses::current();
    if (!run.active()) return;
    py::object record = import("bremlo.utils.lifetime").attr("record_process");
    for (pid_t pid : live_descendants({}, root)) {
        if (std::optional<std::string> device = run.owner(pid)) record(pid, parent_of(pid), text_from(*device));
    }
}

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

// The size of the huge pages the kernel maps anonymous memory with; 0 when
// it maps none (its administrator turned them off, or it has none).
uintptr_t huge_page_size() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    if (!std::getline(setting, text) || text.find("[never]") != std::string::npos) return 0;
    std::ifstream size("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    uintptr_t bytes = 0;
    if (!(size >> bytes)) return 0;
    return bytes;
}

// Whether the `span` bytes at `at` are in memory but for a sixteenth at
// most (the allocator leaves a few pages of each of its arenas untouched,
// to align its pools).
bool resident(uintptr_t at, uintptr_t span, uintptr_t page) {
    std::vector<unsigned char> pages(span / page);
    if (mincore(reinterpret_cast<void*>(at), span, pages.data()) != 0) return false;
    auto missing = std::count_if(pages.begin(), pages.end(), [](unsigned char state) { return (state & 1) == 0; });
    return static_cast<size_t>(missing) * 16 <= pages.size();
}

// Maps the calling process's heap (its private, writable, anonymous memory)
// with huge pages where the system has them to give, so that each fork
// that follows copies one page-table entry per huge page rather than one
// per page, and each forked process has as few to drop when it ends.
// Pages stay shared with the forked processes until one of them writes
// there: only what maps them changes.  A range is collapsed only when it
// is nearly all in memory already, so the process grows by little, and
// the flags of the mappings are left as they are: the heap grows in plain
// pages later.  It takes `budget` seconds at most (the kernel may have to
// compact memory to find huge pages): past it, what is left stays as it
// is.  The bytes now held in huge pages.
size_t collapse_heap(double budget) {
    uintptr_t huge = huge_page_size();
    long page = sysconf(_SC_PAGESIZE);
    if (huge == 0 || page <= 0 || huge % static_cast<uintptr_t>(page) != 0) return 0;
    std::ifstream maps("/proc/self/maps");
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string span, perms, offset, device, inode, path;
        fields >> span >> perms >> offset >> device >> inode >> path;
        if (perms != "rw-p" || inode != "0" || !(path.empty() || path == "[heap]")) continue;
        uintptr_t start = 0, end = 0;
        const char* last = span.data() + span.size();
        auto [dash, first_error] = std::from_chars(span.data(), last, start, 16);
        if (first_error != std::errc() || dash == last || *dash != '-') continue;
        if (std::from_chars(dash + 1, last, end, 16).ec != std::errc()) continue;
        start = (start + huge - 1) & ~(huge - 1);
        end &= ~(huge - 1);
        if (start < end) ranges.emplace_back(start, end);
    }
    size_t collapsed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
    for (auto [start, end] : ranges) {
        for (uintptr_t at = start; at < end; at += huge) {
            if (std::chrono::steady_clock::now() >= deadline) return collapsed;
            if (!resident(at, huge, static_cast<uintptr_t>(page))) continue;
            if (madvise(reinterpret_cast<void*>(at), huge, MADV_COLLAPSE) == 0) {
                collapsed += huge;
            } else if (errno == EINVAL || errno == EPERM) {
                // Not for this mapping (one its maker keeps in plain pages),
                // or not on this kernel at all: a refusal per mapping costs
                // next to nothing either way.
                break;
            }
            // Otherwise (no huge page free now, a page locked or pinned):
            // that range keeps its pages.
        }
    }
    return collapsed;
}

}  // namespace

void register_worker(py::module_& m, ClassBuilder& cls) {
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
    m.def("_end_leftovers", &end_launcher_leftovers, py::arg("keep"), py::arg("only") = py::none(),
          "Ends what the workers of the calling launcher left running; how many processes it ended.");
    py::class_<LeftoverEnding>(m, "_LeftoverEnding",
                               "Ends what the workers of the calling launcher left running (those of the devices in "
                               "`only`) while the launcher watches the rest: wait on fileno() for at most "
                               "seconds_left(), then advance(keep), until done(); then close().")
        .def(py::init([](const std::vector<pid_t>& keep, const std::optional<py::set>& only) {
                 return std::make_unique<LeftoverEnding>(launcher_sweep(keep, only));
             }),
             py::arg("keep"), py::arg("only") = py::none())
        .def("done", &LeftoverEnding::done)
        .def("fileno", &LeftoverEnding::fileno)
        .def("seconds_left", &LeftoverEnding::seconds_left)
        .def("advance", &LeftoverEnding::advance, py::arg("keep") = py::none())
        .def("hurry", &LeftoverEnding::hurry)
        .def("close", &LeftoverEnding::close);
    m.def("_end_strays", &end_run_strays, py::arg("only") = py::none(), py::arg("keep") = std::vector<pid_t>{},
          "Ends what the run's records and marks tell is the run's (of the devices in `only`) but no longer runs "
          "under this process; how many processes it ended.");
    m.def("_record_tree", &record_tree, py::arg("root"),
          "Writes every live process under `root` in the run's records as the device they give it now.");
    m.def("_collapse_heap", &collapse_heap, py::arg("budget"), py::call_guard<py::gil_scoped_release>(),
          "Maps this process's heap with huge pages where the system allows, taking `budget` seconds at most, "
          "so that the forks that follow copy few page-table entries; how many bytes it mapped so.");
    cls.def_property(
        "result",
        [](py::object self) -> py::object {
            py::object value = self.attr("__result__");
            return value.is_none() ? kModule.global("Passed") : value;
        },
        [](py::object self, py::object value) { self.attr("__result__") = value; });
}

}  // namespace bremlo::worker
