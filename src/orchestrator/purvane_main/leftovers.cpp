// Processes that the run's workers, helpers or the topology's orchestrator
// left running: the run's process adopts them (child subreaper) and ends
// them once the run no longer needs them.
#include "lifetime.hpp"
#include "purvane_main.hpp"

namespace bremlo::purvane_main {

std::vector<pid_t> own_processes() { return live_descendants(); }

void end_leftover_processes(const std::vector<pid_t>& keep, const std::vector<pid_t>& quiet) {
    // Held: ending them is part of every road out of the run, the interrupt
    // road included, and it is short.
    InterruptsHeld held;
    LeftoverSweep sweep;
    sweep.keep = keep;
    sweep.quiet = quiet;
    sweep.grace = kModule.global("LEFTOVER_GRACE").cast<double>();
    sweep.pause = [](double seconds) { import("time").attr("sleep")(seconds); };
    sweep.warn = [](const std::string& text) { kModule.log("warning", text_from(text)); };
    end_leftovers(sweep);
}

}  // namespace bremlo::purvane_main
