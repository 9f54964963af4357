#include "bases.hpp"

namespace bremlo::bases {

void register_testbed_processing(py::module_& /*m*/, py::object /*worker_cls*/) {}

}  // namespace bremlo::bases
