#include "traceback.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

// The exception record and stack summary types of the standard library;
// module globals so that they can be replaced.
constexpr FromImport kImports[] = {
    {"traceback", "TracebackException", "TracebackException"},
    {"traceback", "StackSummary", "StackSummary"},
};

}  // namespace

BREMLO_MODULE(traceback, m) {
    auto init = begin_module(m,
                             " Utilities to filter and format exceptions.\n\n"
                             "Frames that are internal to the framework, or that add nothing for\n"
                             "support, can be left out of the stack trace that users see.\n");
    bind_from_imports(m, kImports);
    m.attr("__all__") = text_list({"format_exception"});
    traceback::register_format(m);
    traceback::register_masker(m);
}
