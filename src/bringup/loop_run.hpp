// Where a worker's loop run and the signal handlers of its process meet.
// While the worker's event loop runs one of its coroutines, the worker holds
// the run as (task, gathering future); a signal handed to a run that was
// already decided is left beside it, for the run to raise once the loop has
// stopped.
#pragma once

namespace bremlo::loop_run {

inline constexpr const char* kRun = "_loop_run";
inline constexpr const char* kSignal = "_loop_run_signal";

}  // namespace bremlo::loop_run
