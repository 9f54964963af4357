/*
 * Formats an exception into report lines through the standard library's TracebackException, read
 * from the module's globals so that it can be replaced. A caller's predicate may first thin out
 * the frames of the exception's own stack. register_format exposes the function as the module's
 * format_exception.
 */
#include "traceback.hpp"

namespace bremlo::traceback {

namespace {

constexpr const char* kFormatDoc =
    "Format a stack trace and the exception information.\n\n"
    "Takes the arguments of the standard library's format_exception and an\n"
    "optional skip_pred: called with each frame entry of the exception's own\n"
    "stack, it keeps the entry when it returns a true value.  Chained\n"
    "exceptions are reported with all of their frames.  Returns a list of\n"
    "text lines, each ending with a line break.\n";

py::list format_exception(py::object /*etype*/, py::object value, py::object tb, py::object limit, py::object chain,
                          py::object skip_pred) {
    // The report always names the exception's own type.
    py::object record = kModule.global("TracebackException")(py::type::of(value), value, tb, py::arg("limit") = limit);

    // Only the top-level record's stack is filtered; records of chained causes and contexts are
    // left untouched, so they keep every frame.
    if (truthy(skip_pred)) {
        py::list kept;
        for (py::handle entry : record.attr("stack")) {
            if (truthy(skip_pred(entry))) kept.append(entry);
        }
        // The kept entries are rebuilt into a StackSummary; a predicate that rejects everything
        // leaves a report with no frames of its own.
        record.attr("stack") = kModule.global("StackSummary").attr("from_list")(kept);
    }

    py::list lines;
    for (py::handle line : record.attr("format")(py::arg("chain") = chain)) lines.append(line);
    return lines;
}

}  // namespace

void register_format(py::module_& m) {
    m.def("format_exception", &format_exception, kFormatDoc, py::arg("etype"), py::arg("value"), py::arg("tb"),
          py::arg("limit") = py::none(), py::arg("chain") = true, py::arg("skip_pred") = py::none());
}

}  // namespace bremlo::traceback
