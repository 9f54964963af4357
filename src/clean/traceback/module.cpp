#include "traceback.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(traceback, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        " Utilities to filter and format exceptions.\n\n"
        "Frames that are internal to the framework, or that add nothing for\n"
        "support, can be left out of the stack trace that users see.\n";
    // The exception record and stack summary types of the standard library;
    // module globals so that they can be replaced.
    py::object std_traceback = import("traceback");
    m.attr("TracebackException") = std_traceback.attr("TracebackException");
    m.attr("StackSummary") = std_traceback.attr("StackSummary");
    m.attr("__all__") = text_list({"format_exception"});
    traceback::register_format(m);
}
