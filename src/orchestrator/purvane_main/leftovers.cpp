// Processes that the run's workers, helpers or the topology's orchestrator
// left running: the run's process adopts them (child subreaper) and ends
// them once the run no longer needs them.  A topology kept up
// (-skip_teardown) is the user's: its processes are left running.
#include <algorithm>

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

bool listed(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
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

}  // namespace

std::vector<pid_t> own_processes() { return live_descendants(); }

void keep_topology_processes(const std::vector<pid_t>& before) {
    KeptTopology& kept = kept_topology();
    for (pid_t pid : own_processes()) {
        if (!listed(before, pid) && !listed(kept.pids, pid)) kept.pids.push_back(pid);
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
            end_leftovers(sweep);
        },
        [](py::object exc) {
            kModule.log("error", str_format("Could not end the processes left running in the run: {}", exc),
                        py::arg("exc_info") = exc);
        });
}

}  // namespace bremlo::purvane_main
