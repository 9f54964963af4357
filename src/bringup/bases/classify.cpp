// Classification of the logical testbed's devices: which are placeholders
// to bring up, and of those which are virtual or physical.
#include "testbed.hpp"

namespace bremlo::bases::testbed {

namespace {

// Raises KeyError when "devices" or the device is missing, and TypeError when a level is not
// subscriptable (for example a None testbed); the callers below catch both.
py::object logical_entry(py::object self, py::handle device_name) {
    return self.attr("logical_testbed_config")[py::str("devices")][device_name];
}

// Returns the entry's own "logical" value as it is, not forced to bool, or False when the entry
// lacks that key or the device cannot be found; any other exception propagates.
py::object is_logical_device(py::object self, py::object device_name) {
    py::object result = py::bool_(false);
    try {
        py::object entry = logical_entry(self, device_name);
        if (contains(entry, "logical")) result = entry[py::str("logical")];
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_KeyError, PyExc_TypeError})) throw;
        kModule.log("warning", str_format("Did not find device {} in the testbed configuration.", device_name));
        return py::bool_(false);
    }
    return result;
}

// True only when the device's "type" is one of allowed_virtual_device_types; a missing device or
// type gives False and is logged at debug level, not as a warning.
bool is_virtual_device(py::object self, py::object device_name) {
    try {
        py::object type = logical_entry(self, device_name)[py::str("type")];
        py::object allowed = kModule.global("allowed_virtual_device_types");
        return contains(allowed, type);
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_KeyError, PyExc_TypeError})) throw;
        kModule.log("debug", "Did not find a devices or device type key in the testbed configuration.");
        return false;
    }
}

// Goes through the attribute so an override of _is_virtual_device applies; a device that cannot be
// found therefore counts as physical.
bool is_physical_device(py::object self, py::object device_name) {
    return !truthy(self.attr("_is_virtual_device")(device_name));
}

// Sorted names of the logical devices that also pass `kind` (a predicate
// name, or nullptr for all logical devices).
py::object logical_devices_of_kind(py::object self, const char* kind) {
    py::object logical = self.attr("logical_testbed_config");
    // Without a logical testbed or its "devices" key the result is an empty list.
    if (!truthy(logical) || !contains(logical, "devices")) return py::list();
    py::list names;
    for (py::handle name : py::iter(logical[py::str("devices")])) {
        // Both predicates are looked up on self. Example: devices r2 (logical, virtual type), r1
        // (logical, other type), h (not logical): kind "_is_virtual_device" gives ["r2"], nullptr
        // gives ["r1", "r2"].
        if (!truthy(self.attr("_is_logical_device")(name))) continue;
        if (kind && !truthy(self.attr(kind)(name))) continue;
        names.append(name);
    }
    return builtin("sorted")(names);
}

}  // namespace

void register_classification(py::module_&, ClassBuilder& worker) {
    worker.def("_is_physical_device", &is_physical_device, py::arg("device_name"));
    worker.def("_is_virtual_device", &is_virtual_device, py::arg("device_name"));
    worker.def("_is_logical_device", &is_logical_device, py::arg("device_name"));
    worker.def("_get_logical_virtual_devices",
               [](py::object self) { return logical_devices_of_kind(self, "_is_virtual_device"); });
    worker.def("_get_logical_physical_devices",
               [](py::object self) { return logical_devices_of_kind(self, "_is_physical_device"); });
    worker.def("_get_logical_devices", [](py::object self) { return logical_devices_of_kind(self, nullptr); });
}

}  // namespace bremlo::bases::testbed
