#include "worker.hpp"

namespace bremlo::worker {

using namespace pybind11::literals;

namespace {

// File name and line of the code that opened the step.  start() itself runs
// no interpreter frame, so the current frame is the caller's.
std::pair<py::object, py::object> caller_location() {
    return guard_ordinary(
        [] {
            py::object inspect = kModule.global("inspect");
            py::object frame = inspect.attr("currentframe")();
            py::object info = inspect.attr("getframeinfo")(frame);
            return std::pair<py::object, py::object>(info[py::int_(0)], info[py::int_(1)]);
        },
        [](py::object) { return std::pair<py::object, py::object>(py::none(), py::none()); });
}

}  // namespace

void register_steps(py::module_& /*m*/, ClassBuilder& cls) {
    py::handle steps_cls = cls.cls();
    cls.def(
        "start",
        [steps_cls](py::object self, py::args args, py::object file_, py::object line, py::kwargs kwargs) {
            py::object step = super_(steps_cls, self).attr("start")(*args, **kwargs);
            if (file_.is_none() || line.is_none()) {
                std::tie(file_, line) = caller_location();
            }
            step.attr("source") = kModule.global("StepSource")("name"_a = file_, "location"_a = line);
            return step;
        },
        py::arg("file_") = py::none(), py::arg("line") = py::none());
}

}  // namespace bremlo::worker
