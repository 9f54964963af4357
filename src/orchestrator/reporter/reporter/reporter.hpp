// The device section reporter: one "Device" section record per cleaned device.
#pragma once

#include "attrs.hpp"
#include "module_context.hpp"

namespace bremlo::device_reporter {

namespace py = pybind11;

inline constexpr ModuleContext kModule{"bremlo.purvane.reporter.reporter"};

// The members of PurvaneDeviceReporter (device_reporter.cpp).
void register_device_reporter(py::module_& m, ClassBuilder& cls);

}  // namespace bremlo::device_reporter
