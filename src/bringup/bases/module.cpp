#include "bases.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(bases, m) {
    py::options options;
    options.disable_function_signatures();
    ClassBuilder worker(m, "BringUpWorkerBase");
    bases::register_testbed_processing(m, worker.cls());
}
