/*
 * Builds bremlo.bringup.signals by binding the imports as globals, adding a logger named after the
 * module, registering the handler functions and defining SignalError as an Exception subclass. The
 * imports are bound first because register_handlers reads the module's signal attribute to bind
 * SIGUSR1 while the module loads. SignalError only has to exist once a signal arrives, since the
 * handler looks it up at that point.
 */
#include "signals.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    import_as("pdb"),       import_as("code"),
    import_as("atexit"),    import_as("signal"),
    import_as("logging"),   import_as("warnings"),
    import_as("traceback"), {"bremlo.clean.utils", "bringup_globals", "bringup_globals"},
};

constexpr const char* kSignalErrorDoc =
    "A signal was received.\n"
    "\n"
    "    >>> raise SignalError(100, None)\n"
    "    SignalError: SIGNAL RECEIVED: 100\n"
    "    >>> print(SignalError(11, None))\n"
    "    SIGNAL RECEIVED: SIGSEGV\n";

}  // namespace

BREMLO_MODULE(signals, m) {
    auto init = begin_module(m, " Signal handling to ensure graceful topology termination.  ");
    bind_from_imports(m, kImports);
    m.attr("__all__") = text_list({"install_signal_handlers"});
    m.attr("logger") = get_logger(signals::kModule.name());
    signals::register_handlers(m);
    ClassBuilder signal_error(m, "SignalError", py::make_tuple(builtin("Exception")), kSignalErrorDoc);
    signals::register_signal_error(m, signal_error);
}
