// Processes of the run still running under its own process once it no
// longer needs them: what its launchers keep is ended by them, so this is
// what is left of the run's helpers.  Only the run's own processes are
// touched: whatever the caller of the run starts meanwhile (another
// thread's child, say) is the caller's.  A topology kept up (-skip_teardown)
// is the user's: its processes are left running.
#include <memory>

#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

// A kept process: its pid and start time, which name it for good.
struct KeptProcess {
    pid_t pid;
    unsigned long long start;
};

struct KeptTopology {
    std::vector<KeptProcess> processes;
    bool told = false;
};

KeptTopology& kept_topology() {
    static KeptTopology kept;
    return kept;
}

std::vector<pid_t> kept_pids(const KeptTopology& kept) {
    std::vector<pid_t> pids;
    for (const KeptProcess& process : kept.processes) pids.push_back(process.pid);
    return pids;
}

// Says once which of the kept processes are still running (once the
// bring-up's launcher has gone, they are no longer under the run).
void tell_kept(KeptTopology& kept) {
    if (kept.told || kept.processes.empty()) return;
    std::vector<pid_t> running;
    for (const KeptProcess& process : kept.processes) {
        if (is_live(process.pid) && process_start(process.pid) == process.start) running.push_back(process.pid);
    }
    if (running.empty()) return;
    kept.told = true;
    kModule.log("info", text_from("The topology's processes are left running as -skip_teardown asks: " +
                                  describe_processes(running)));
}

}  // namespace

std::vector<pid_t> own_processes() { return live_descendants(); }

RunMarked::RunMarked() : mark_(import("bremlo.utils.lifetime").attr("begin_run")()) {}

RunMarked::~RunMarked() {
    if (mark_.is_none()) return;
    py::error_scope keep_pending;
    try {
        import("bremlo.utils.lifetime").attr("end_run")(mark_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void keep_topology_processes(const std::vector<pid_t>& before) {
    KeptTopology& kept = kept_topology();
    RunProcesses run = RunProcesses::current();
    const std::vector<pid_t> known = kept_pids(kept);
    for (pid_t pid : own_processes()) {
        // The run's own only: what the caller started meanwhile is not the
        // topology's.
        if (listed(before, pid) || listed(known, pid) || !run.owner(pid)) continue;
        if (const unsigned long long start = process_start(pid)) kept.processes.push_back({pid, start});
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
            const std::vector<pid_t> kept_now = kept_pids(kept);
            sweep.keep.insert(sweep.keep.end(), kept_now.begin(), kept_now.end());
            sweep.quiet = quiet;
            // Only the run's own, each named by its device as the run knows it.
            auto run = std::make_shared<RunProcesses>(RunProcesses::current());
            sweep.refresh = [run] { run->refresh(); };
            sweep.owner = [run](pid_t pid) { return run->owner(pid); };
            end_leftovers(sweep);
        },
        [](py::object exc) {
            kModule.log("error", str_format("Could not end the processes left running in the run: {}", reason_of(exc)),
                        py::arg("exc_info") = exc);
        });
}

}  // namespace bremlo::purvane_main
