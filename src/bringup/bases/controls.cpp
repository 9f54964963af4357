// What the bring-up manager calls besides launch and teardown: the
// authentication hook, two setters and the collection of help texts.
#include "bases.hpp"

namespace bremlo::bases {

namespace {

// Appends the parser's usage, laid out to continue a main usage line on a
// new line under its options, then its help without a usage line.
void update_help_from(py::object self, py::object parser) {
    py::tuple parts = parser.attr("format_usage")().attr("partition")("[");
    if (py::len(parts[1]) != 0) {
        py::list usage = self.attr("cli_usage_details");
        usage.append("\n");
        usage.append(py::str(" ") * py::int_(py::len(parts[0])));
        usage.append((py::str(parts[1]) + py::str(parts[2])).attr("rstrip")());
    }
    parser.attr("usage") = kModule.global("argparse").attr("SUPPRESS");
    py::object help = parser.attr("format_help")();
    if (truthy(help)) self.attr("cli_help_details").attr("append")(help);
}

}  // namespace

void register_controls(py::module_&, ClassBuilder& worker) {
    worker.def_classmethod("authenticate", [](py::object, py::args, py::kwargs) {});
    worker.def(
        "set_skip_teardown", [](py::object self, py::object skip) { self.attr("skip_teardown") = skip; },
        py::arg("skip"));
    worker.def(
        "set_interactive",
        [](py::object self, py::object interactive) {
            kModule.log("debug", str_format("Setting interactive to {}.", interactive));
            self.attr("interactive") = interactive;
        },
        py::arg("interactive"));
    worker.def("update_help", [](py::object self) {
        py::object parser = self.attr("bringup_cli_options");
        if (truthy(parser)) self.attr("_update_help")(parser);
    });
    worker.def("_update_help", &update_help_from, py::arg("parser"));
}

}  // namespace bremlo::bases
