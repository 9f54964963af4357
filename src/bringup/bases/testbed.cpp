// Post-launch testbed processing: the orchestrator's one call after it has
// filled testbed_config and dev_name_xref, plus the device name helpers.
#include "testbed.hpp"

#include "walks.hpp"

namespace bremlo::bases {

namespace testbed {

bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::iterator items_of(py::handle mapping) { return py::iter(mapping.attr("items")()); }

py::object deep_copy(py::handle value) { return kModule.global("copy").attr("deepcopy")(value); }

py::str launched_testbed_origin(py::handle self) {
    py::list files;
    for (const char* name : {"logical_testbed_file", "testbed_file"}) {
        py::object file = attr_or(self, name, py::none());
        if (truthy(file)) files.append(py::str(file));
    }
    if (py::len(files) == 0) return py::str("the launched testbed");
    return py::str("the launched testbed from {}").format(py::str(", ").attr("join")(files));
}

bool is_mapping(py::handle value) {
    return PyDict_Check(value.ptr()) || isinstance_of(value, kModule.global("MutableMapping"));
}

void expect_mapping(py::handle self, const char* attr, const char* needed_by, const char* shape) {
    py::object value = self.attr(attr);
    if (is_mapping(value)) return;
    py::object set_to = value.is_none()
                            ? py::object(py::str("{} = None").format(attr))
                            : py::object(py::str("{} to a {}").format(attr, py::type::of(value).attr("__name__")));
    raise(PyExc_TypeError, str_of(str_format("{} sets {}, but {} needs a mapping: {}.",
                                             py::type::of(self).attr("__name__"), set_to, needed_by, shape)));
}

namespace {

bool assertions_on() { return import("sys").attr("flags").attr("optimize").cast<int>() == 0; }

// Aliases of the actual devices: each mapped device is named after its
// logical device.
void add_device_aliases(py::object self) {
    kModule.log("debug", "Starting logical to physical device name mapping...");
    py::object tb = self.attr("testbed_config");
    py::object xref = self.attr("dev_name_xref");
    if (!contains(tb, "devices") || !truthy(xref)) return;
    py::object devices = tb[py::str("devices")];
    for (py::handle name : py::iter(devices)) {
        if (contains(xref, name)) devices[name][py::str("alias")] = xref[name];
    }
}

py::object get_actual_device_name(py::object self, py::object logical_name) {
    for (py::handle item : items_of(self.attr("dev_name_xref"))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (eq(pair[1], logical_name)) return py::reinterpret_borrow<py::object>(pair[0]);
    }
    return py::none();
}

// What the orchestrator has filled in before it calls _process_tb_config.
// A dev_name_xref of no value fails the check below it.
void expect_shapes(py::handle self) {
    expect_mapping(self, "testbed_config", "_process_tb_config", kTestbedShape);
    if (!self.attr("dev_name_xref").is_none()) {
        expect_mapping(self, "dev_name_xref", "_process_tb_config", "actual device name to logical device name");
    }
}

void process_tb_config_content(py::object self, py::object add_aliases, py::object allow_transfer) {
    expect_shapes(self);
    if (assertions_on() && self.attr("dev_name_xref").is_none()) {
        raise(PyExc_AssertionError, "The physical-to-logical device name xref is not populated.");
    }
    // The orchestrator's credentials are the run's secrets as much as the
    // user's: they reach the merge messages and the launched testbed.
    register_run_secrets(self.attr("testbed_config"));
    if (truthy(add_aliases)) {
        self.attr("_add_device_aliases")();
        if (truthy(self.attr("dev_name_xref"))) self.attr("_add_interface_aliases")();
    }
    // The orchestrator's own devices, taken before any merge: the merge
    // counts a logical device as actual only when it is among them.
    try {
        self.attr("actual_devices") = py::list(self.attr("testbed_config")[py::str("devices")]);
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_KeyError, PyExc_TypeError})) throw;
        kModule.log("debug", "No actual devices have come back from the orchestrator.");
    }
    if (truthy(self.attr("logical_testbed_config"))) {
        if (truthy(allow_transfer)) {
            self.attr("_populate_intf_name_xref")();
            self.attr("_populate_enhanced_logical_testbed_config")();
            py::object enhanced = self.attr("enhanced_logical_testbed_config");
            self.attr("_testbed_name_alias_processing")(enhanced);
            self.attr("_merge_testbed_configs")(py::arg("from_items") = enhanced,
                                                py::arg("to_items") = self.attr("testbed_config"));
        } else {
            py::object logical = self.attr("logical_testbed_config");
            self.attr("_testbed_name_alias_processing")(logical);
            self.attr("_merge_testbed_configs")(py::arg("from_items") = logical,
                                                py::arg("to_items") = self.attr("testbed_config"));
        }
    }
    // The user's static testbed wins over both the orchestrator and the
    // logical content.
    kModule.global("recursive_update")(self.attr("testbed_config"), self.attr("static_testbed_config"));
}

// A user's testbed deep enough for the loaders may still be too deep for
// the copies and merges here: such an error names the files.
void process_tb_config(py::object self, py::object add_aliases, py::object allow_transfer) {
    naming_origin_of_depth_error(launched_testbed_origin(self),
                                 [&] { process_tb_config_content(self, add_aliases, allow_transfer); });
}

}  // namespace

void register_processing(py::module_&, ClassBuilder& worker) {
    worker.def("_get_actual_device_name", &get_actual_device_name, py::arg("logical_device_name"));
    worker.def("_process_tb_config", &process_tb_config, py::arg("add_aliases") = true,
               py::arg("allow_log_act_content_transfer") = true);
    worker.def("_add_device_aliases", &add_device_aliases);
}

}  // namespace testbed

void register_testbed_processing(py::module_& m, ClassBuilder& worker) {
    testbed::register_classification(m, worker);
    testbed::register_readiness(m, worker);  // _write_final_actual_tb_yaml_file
    testbed::register_processing(m, worker);
    testbed::register_merge(m, worker);
    testbed::register_interfaces(m, worker);
}

}  // namespace bremlo::bases
