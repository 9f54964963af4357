#include "worker.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(worker, m) {
    py::options options;
    options.disable_function_signatures();
    for (const char* name : {"os", "sys", "logging", "inspect"}) m.attr(name) = import(name);
    m.attr("post_mortem") = module_attr("pdb", "post_mortem");

    m.attr("Steps") = module_attr("bremlo.trialux.steps.implementation", "Steps");
    m.attr("StepSource") = module_attr("bremlo.trialux.steps.implementation", "StepSource");
    m.attr("getfullargspec") = module_attr("bremlo.trialux.utils", "getfullargspec");
    m.attr("Passed") = module_attr("bremlo.results.result", "Passed");
    m.attr("Failed") = module_attr("bremlo.results.result", "Failed");
    m.attr("TestableId") = module_attr("bremlo.results.context", "TestableId");

    m.attr("CleanExceptionWithTraceback") =
        module_attr("bremlo.purvane.exceptions", "CleanExceptionWithTraceback");
    m.attr("PurvaneDeviceReporter") = module_attr("bremlo.purvane.reporter", "PurvaneDeviceReporter");

    // Workers always start by fork, whatever start method the process uses.
    m.attr("multiprocessing") = builtin("__import__")("multiprocessing").attr("get_context")("fork");
    m.attr("logger") = get_logger(worker::kModule);

    worker::register_steps(m);
    worker::register_worker(m);
}
