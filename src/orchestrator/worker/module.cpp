#include "lifetime.hpp"
#include "worker.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

constexpr FromImport kImports[] = {
    import_as("os"),
    import_as("sys"),
    import_as("logging"),
    import_as("inspect"),
    {"bremlo.trialux.steps.implementation", "Steps", "Steps"},
    {"bremlo.trialux.steps.implementation", "StepSource", "StepSource"},
    {"bremlo.trialux.utils", "getfullargspec", "getfullargspec"},
    {"bremlo.results.result", "Passed", "Passed"},
    {"bremlo.results.result", "Failed", "Failed"},
    {"bremlo.results.context", "TestableId", "TestableId"},
    {"bremlo.purvane.exceptions", "CleanExceptionWithTraceback", "CleanExceptionWithTraceback"},
    {"bremlo.purvane.reporter", "PurvaneDeviceReporter", "PurvaneDeviceReporter"},
    {"bremlo.utils.lifetime", "join_run", "join_run"},
    {"bremlo.utils.lifetime", "record_descendants", "record_descendants"},
};

// The debugger, costly to import, serves debug runs only.
constexpr FromImport kLazy[] = {
    {"pdb", "post_mortem", "post_mortem"},
};

}  // namespace

BREMLO_MODULE(worker, m) {
    auto init = begin_module(m);
    bind_from_imports(m, kImports);
    bind_lazy_imports(m, kLazy);

    // Workers always start by fork, whatever start method the process uses.
    m.attr("multiprocessing") = builtin("__import__")("multiprocessing").attr("get_context")("fork");
    m.attr("logger") = get_logger(worker::kModule.name());
    // Seconds that a process the cleaner left running gets to end after
    // SIGTERM before it is killed.
    m.attr("LEFTOVER_GRACE") = py::float_(kLeftoverGrace);

    ClassBuilder steps(m, "PurvaneSteps", py::make_tuple(m.attr("Steps")));
    worker::register_steps(m, steps);
    ClassBuilder worker_cls(m, "PurvaneWorker", py::make_tuple(m.attr("multiprocessing").attr("Process")));
    worker::register_worker(m, worker_cls);
}
