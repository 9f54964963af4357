#include "purvane_main.hpp"

namespace bremlo::purvane_main {

void register_phases(py::module_& /*m*/, py::object /*cls*/) {}

}  // namespace bremlo::purvane_main
