// RunPurvane: `bremlo clean` runs the clean orchestrator with the
// double-dash spelling of its options.
#include "commands.hpp"

namespace bremlo::commands {

namespace {

void init(py::object self, py::args args, py::kwargs kwargs) {
    super_(kModule.global("RunPurvane"), self).attr("__init__")(*args, **kwargs);
    kModule.global("add_parser_arguments")(self.attr("parser"), py::arg("commandline") = true,
                                           py::arg("legacy") = false);
    py::object sys = kModule.global("sys");
    // `bremlo clean` alone: show what it takes.
    if (py::len(sys.attr("argv")) == 2) {
        self.attr("parser").attr("print_help")();
        raise_obj(builtin("SystemExit")(1));
    }
    // The list itself, not a copy: run() puts this very list back.
    self.attr("original_sys_argv") = sys.attr("argv");
}

py::object run(py::object self, py::args /*ignored*/) {
    // Claimed first: a run under way in another thread keeps the argument
    // vector it runs with, and main refuses this one.
    py::object orchestrator = import("bremlo.purvane.purvane_main");
    if (!truthy(orchestrator.attr("_claim_run")())) {
        return kModule.global("main")(py::arg("parser") = self.attr("parser"));
    }
    struct Release {
        py::object release;
        ~Release() {
            py::error_scope keep_pending;
            try {
                release();
            } catch (py::error_already_set&) {
                PyErr_Clear();
            }
        }
    } claimed{orchestrator.attr("_release_run")};
    kModule.global("sys").attr("argv") = self.attr("original_sys_argv");
    return kModule.global("main")(py::arg("parser") = self.attr("parser"));
}

}  // namespace

void register_run_purvane(py::module_& /*m*/, ClassBuilder& cls) {
    cls.attr("name", py::str("clean"))
        .attr("help", py::str("runs the provided clean file"))
        .attr("usage", py::str("{prog} [options]"))
        .attr("description", py::str("Runs a clean using the provided arguments"))
        .def("__init__", &init)
        .def("run", &run);
}

}  // namespace bremlo::commands
