#include "purvane_main.hpp"

namespace py = pybind11;
using namespace bremlo;

PYBIND11_MODULE(purvane_main, m) {
    py::options options;
    options.disable_function_signatures();
    purvane_main::register_setup(m);
    ClassBuilder main_cls(m, "PurvaneMain");
    py::object cls = main_cls.cls();
    purvane_main::register_construct(m, cls);
    purvane_main::register_logging(m, cls);
    purvane_main::register_options(m, cls);
    purvane_main::register_viewer(m, cls);
    purvane_main::register_phases(m, cls);
    purvane_main::register_results(m, cls);
    purvane_main::register_entry(m, cls);
    purvane_main::order_definitions(m, cls);
}
