#include "commands.hpp"

namespace py = pybind11;

PYBIND11_MODULE(commands, m) {
    py::options options;
    options.disable_function_signatures();
    bremlo::commands::register_run_purvane(m);
}
