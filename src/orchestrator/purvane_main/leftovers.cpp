// Processes that the run's workers, helpers or the topology's orchestrator
// left running: the run's process adopts them (child subreaper), reaps
// those that end meanwhile, and ends the rest once the run no longer needs
// them.  Only the run's own processes are touched: whatever the caller of
// the run starts meanwhile (another thread's child, say) is the caller's.
// A topology kept up (-skip_teardown) is the user's: its processes are left
// running.
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>

#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

struct KeptTopology {
    std::vector<pid_t> pids;
    bool told = false;
};

KeptTopology& kept_topology() {
    static KeptTopology kept;
    return kept;
}

// Says once which of the kept processes are still running.
void tell_kept(KeptTopology& kept) {
    if (kept.told || kept.pids.empty()) return;
    std::vector<pid_t> running;
    for (pid_t pid : own_processes()) {
        if (listed(kept.pids, pid)) running.push_back(pid);
    }
    if (running.empty()) return;
    kept.told = true;
    kModule.log("info", text_from("The topology's processes are left running as -skip_teardown asks: " +
                                  describe_processes(running)));
}

// What the run's process knows of its children: for each, its start time
// and whether it is an orphan the run adopted.  Plain data: the interpreter
// may be gone when statics are destroyed.
struct KnownChild {
    unsigned long long start;
    bool adopted;
};

std::map<pid_t, KnownChild>& adopted_children() {
    static std::map<pid_t, KnownChild> known;
    return known;
}

pid_t& reaper_pid() {
    static pid_t pid = 0;
    return pid;
}

void on_child_ended(py::object, py::object) {
    // A failure here would surface wherever the process happens to be.
    py::error_scope keep_pending;
    try {
        if (getpid() == reaper_pid()) {
            reap_adopted();
        } else {
            // A forked child that kept the handler (a launcher, a device
            // worker): its children are its own business.
            py::object signal = imported_module("signal");
            signal.attr("signal")(signal.attr("SIGCHLD"), signal.attr("SIG_DFL"));
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

}  // namespace

std::vector<pid_t> own_processes() { return live_descendants(); }

RunMarked::RunMarked() : mark_(import("bremlo.utils.lifetime").attr("begin_run")()) {
    if (!mark_.is_none()) adopted_children().clear();
}

RunMarked::~RunMarked() {
    if (mark_.is_none()) return;
    py::error_scope keep_pending;
    try {
        import("bremlo.utils.lifetime").attr("end_run")(mark_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void reap_adopted() {
    // Not again from its own handler, which may run inside the Python calls
    // below.
    static bool busy = false;
    if (busy) return;
    busy = true;
    struct Done {
        ~Done() { busy = false; }
    } done;
    auto& known = adopted_children();
    std::vector<pid_t> now = children_of(getpid());
    std::sort(now.begin(), now.end());
    // Those gone (reaped by whoever waited for them) are forgotten: their
    // pids may come back as other processes.
    std::erase_if(known, [&](const auto& entry) { return !std::binary_search(now.begin(), now.end(), entry.first); });
    std::optional<RunProcesses> run;
    for (pid_t child : now) {
        auto seen = known.find(child);
        if (seen != known.end() && !seen->second.adopted) continue;
        const unsigned long long start = process_start(child);
        if (start == 0) continue;
        if (seen == known.end() || seen->second.start != start) {
            if (!run) run = RunProcesses::current();
            // Adopted: written in the ledger by another parent, or carrying
            // the run's mark without being one this process started (those
            // write themselves in the ledger before they run).  A zombie
            // that was never seen alive and has no record is left alone:
            // its environment can no longer be read.
            std::optional<bool> started = run->started_here(child, start);
            if (!started && !is_live(child)) continue;
            known[child] = KnownChild{start, started ? !*started : run->marked(child)};
            seen = known.find(child);
        }
        if (!seen->second.adopted || is_live(child)) continue;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) known.erase(seen);
    }
}

ReapsAdopted::ReapsAdopted() {
    py::object signal = import("signal");
    py::object threading = import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::object sigchld = signal.attr("SIGCHLD");
    // Only where nothing else takes SIGCHLD: a handler or an ignored SIGCHLD
    // that someone else set stays theirs.
    if (!signal.attr("getsignal")(sigchld).is(signal.attr("SIG_DFL"))) return;
    reaper_pid() = getpid();
    // Like any Python handler, it interrupts a blocking call (which Python
    // then resumes), so that an orphan is reaped while the run waits.
    handler_ = py::cpp_function(&on_child_ended);
    signal.attr("signal")(sigchld, handler_);
}

ReapsAdopted::~ReapsAdopted() {
    if (!handler_) return;
    py::error_scope keep_pending;
    try {
        py::object signal = import("signal");
        py::object sigchld = signal.attr("SIGCHLD");
        // One that user code set meanwhile stays.
        if (signal.attr("getsignal")(sigchld).is(handler_)) signal.attr("signal")(sigchld, signal.attr("SIG_DFL"));
        reap_adopted();
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void keep_topology_processes(const std::vector<pid_t>& before) {
    KeptTopology& kept = kept_topology();
    RunProcesses run = RunProcesses::current();
    for (pid_t pid : own_processes()) {
        // The run's own only: what the caller started meanwhile is not the
        // topology's.
        if (!listed(before, pid) && !listed(kept.pids, pid) && run.owner(pid)) kept.pids.push_back(pid);
    }
}

void forget_kept_topology() { kept_topology() = {}; }

void end_leftover_processes(const std::vector<pid_t>& keep, const std::vector<pid_t>& quiet) {
    // Held: ending them is part of every road out of the run, the interrupt
    // road included, and it is short.
    InterruptsHeld held;
    guard_ordinary(
        [&] {
            KeptTopology& kept = kept_topology();
            tell_kept(kept);
            LeftoverSweep sweep = module_sweep(kModule);
            sweep.keep = keep;
            sweep.keep.insert(sweep.keep.end(), kept.pids.begin(), kept.pids.end());
            sweep.quiet = quiet;
            // Only the run's own, each named by its device as the run knows it.
            auto run = std::make_shared<RunProcesses>(RunProcesses::current());
            sweep.owner = [run](pid_t pid) { return run->owner(pid); };
            end_leftovers(sweep);
            reap_adopted();
        },
        [](py::object exc) {
            kModule.log("error", str_format("Could not end the processes left running in the run: {}", exc),
                        py::arg("exc_info") = exc);
        });
}

}  // namespace bremlo::purvane_main
