// Where a worker's loop run and the signal handlers of its process meet.
// While the worker's event loop runs one of its coroutines, the worker holds
// the coroutine's task; a signal that lands in a callback of that loop is
// left beside it, for the run to raise once the loop has stopped.
#pragma once

namespace bremlo::loop_run {

inline constexpr const char* kTask = "_loop_run";
inline constexpr const char* kSignal = "_loop_run_signal";

}  // namespace bremlo::loop_run
