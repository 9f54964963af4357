// Shared declarations of the signals module: turning process signals into
// topology teardown for the bring-up workers of this process.
#pragma once

#include <sys/types.h>

#include "../loop_run.hpp"
#include "module_context.hpp"

namespace bremlo::signals {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.bringup.signals"};

// True for a registered worker to act on.  A worker whose construction failed
// before it set `shutting_down` is passed over as if it were not registered.
bool is_worker_entry(py::handle entry);

// The process that bound the teardown signals (install_signal_handlers);
// 0 before any binding.  A process forked from it inherits the handler but
// is none of its workers' (handlers.cpp).
pid_t bound_in();

// What the signal does in a process the handler was not bound for: its
// default, as the interpreter starts with it (signal_error.cpp).
void act_as_default(py::handle signum, py::handle frame);

// _exit_handler, _install_exit_handler, install_signal_handlers and
// _break_into_debug; binds SIGUSR1 to the console (handlers.cpp).
void register_handlers(py::module_& m);

// Raises `error` in the interrupted code, or hands it to the worker's loop
// run when the signal landed in a callback of the running loop (delivery.cpp).
void deliver(py::handle entry, py::object error, py::handle frame);

// The members of SignalError, and _signal_handler (signal_error.cpp).
void register_signal_error(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::signals
