// The device section reporter: one "Device" section record per cleaned device.
#pragma once

#include "attrs.hpp"
#include "interop.hpp"

namespace bremlo::device_reporter {

namespace py = pybind11;

inline constexpr const char* kModule = "bremlo.purvane.reporter.reporter";

void register_device_reporter(py::module_& m);

}  // namespace bremlo::device_reporter
