#include "signals.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(signals, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = " Signal handling to ensure graceful topology termination.  ";
    for (const char* name : {"pdb", "code", "atexit", "signal", "logging", "warnings", "traceback"}) {
        m.attr(name) = import(name);
    }
    m.attr("bringup_globals") = module_attr("bremlo.clean.utils", "bringup_globals");
    m.attr("__all__") = text_list({"install_signal_handlers"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(signals::kModule);
    signals::register_handlers(m);
    signals::register_signal_error(m);
}
