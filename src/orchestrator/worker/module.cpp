#include "worker.hpp"

namespace py = pybind11;
using namespace bremlo;

constexpr FromImport kFrameworkNames[] = {
    {"bremlo.trialux.steps.implementation", "Steps", "Steps"},
    {"bremlo.trialux.steps.implementation", "StepSource", "StepSource"},
    {"bremlo.trialux.utils", "getfullargspec", "getfullargspec"},
    {"bremlo.results.result", "Passed", "Passed"},
    {"bremlo.results.result", "Failed", "Failed"},
    {"bremlo.results.context", "TestableId", "TestableId"},
    {"bremlo.purvane.exceptions", "CleanExceptionWithTraceback", "CleanExceptionWithTraceback"},
    {"bremlo.purvane.reporter", "PurvaneDeviceReporter", "PurvaneDeviceReporter"},
};

PYBIND11_MODULE(worker, m) {
    py::options options;
    options.disable_function_signatures();
    for (const char* name : {"os", "sys", "logging", "inspect"}) m.attr(name) = import(name);
    m.attr("post_mortem") = module_attr("pdb", "post_mortem");

    bind_from_imports(m, kFrameworkNames);

    // Workers always start by fork, whatever start method the process uses.
    m.attr("multiprocessing") = builtin("__import__")("multiprocessing").attr("get_context")("fork");
    m.attr("logger") = get_logger(worker::kModule);

    worker::register_steps(m);
    worker::register_worker(m);
}
