#include "purvane_main.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(purvane_main, m) {
    py::options options;
    options.disable_function_signatures();
    ClassBuilder main_cls(m, "PurvaneMain");
    m.def("main", [](py::args, py::kwargs) -> py::object { throw py::type_error("not built yet"); });
    purvane_main::register_phases(m, main_cls.cls());
    purvane_main::register_results(m, main_cls.cls());
}
