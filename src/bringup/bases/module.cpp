#include "bases.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(bases, m) {
    py::options options;
    options.disable_function_signatures();
    bases::register_module_globals(m);
    py::object base = bases::register_base(m);
    ClassBuilder worker(m, "BringUpWorkerBase", py::make_tuple(base));
    bases::register_worker_construction(m, worker);
    bases::register_controls(m, worker);
    bases::register_lifecycle(m, worker);
    bases::register_testbed_processing(m, worker.cls());
    bases::order_worker_operations(worker.cls());
}
