// Carrying the user's logical testbed content over to the launched
// topology: re-keying it from logical to actual names, turning the user's
// testbed name into the alias, and merging it over the orchestrator's
// testbed (user values win).
#include <optional>

#include "attrs.hpp"
#include "testbed.hpp"
#include "walks.hpp"

namespace bremlo::bases::testbed {

namespace {

// Testbed content in a message: masked, and refused when its aliases would
// print without bound.  Anything at a path through a key naming a secret
// is masked whole.
py::object pformat(py::handle value, py::handle path) {
    if (names_secret(path)) return py::str(std::string(kSecretMask));
    return kModule.global("pformat")(printable_masked(value, py::str("the testbed")));
}

// A plain value (text, number, list) in a merge message, masked the same way.
py::object shown_value(py::handle value, py::handle path) {
    if (names_secret(path)) return py::str(std::string(kSecretMask));
    return masked_copy(value);
}

bool interface_is_present(py::object /*self*/, py::object interface_name, py::object interface_dict) {
    if (contains(interface_dict, interface_name)) return true;
    for (py::handle entry : py::iter(interface_dict.attr("values")())) {
        if (contains(entry, "alias") && eq(entry[py::str("alias")], interface_name)) return true;
    }
    return false;
}

// Drops `keys` from `entry`, logging each key found or missing.  Missing
// keys (also a missing entry, when `lookup` raises it) are no failure.
template <typename Lookup>
void drop_ignored_keys(py::handle keys, Lookup&& lookup, py::handle logical) {
    for (py::handle key : py::iter(keys)) {
        try {
            py::object entry = lookup();
            del_item(entry, key);
            kModule.log("debug", str_format("Ignoring key {} in original testbed topology for logical device {}.", key,
                                            logical));
        } catch (py::error_already_set& e) {
            if (!matches_any(e, {PyExc_KeyError})) throw;
            kModule.log("debug", str_format("Did not find key {} in original testbed topology for logical device {}.",
                                            key, logical));
        }
    }
}

// The logical interfaces I of one device, re-keyed to actual names.
py::dict transfer_interfaces(py::object self, py::handle interfaces, py::handle testbed_itfs, py::handle logical) {
    py::dict actual;
    for (py::handle item : items_of(interfaces)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object content = py::reinterpret_borrow<py::tuple>(item)[1];
        if (truthy(content) && !truthy(self.attr("_interface_is_present")(name, testbed_itfs))) {
            kModule.log("debug", str_format("Detected interface {} specified only in logical testbed. Copying it "
                                            "to the actual testbed ...",
                                            name));
            actual[name] = deep_copy(content);
            continue;
        }
        auto actual_name =
            log_if_absent(optional_item(self.attr("dev_intf_xref"), logical, name), "debug",
                          "Did not find any actual interface bound to logical device {}, interface {}.", logical, name);
        if (!actual_name) continue;
        actual[*actual_name] = deep_copy(content);
        py::object moved = actual[*actual_name];
        drop_ignored_keys(
            self.attr("_logical_interface_keys_to_ignore"), [&] { return moved; }, logical);
    }
    return actual;
}

// Topology of one mapped device (steps on T and testbed_config); a missing
// key ends the device, and the caller logs it.
void transfer_topology(py::object self, py::handle enhanced, py::handle actual, py::handle logical) {
    py::object topology = enhanced[kTopology];
    py::object testbed_topology = self.attr("testbed_config")[kTopology];
    py::object orchestrator_entry = testbed_topology[actual];
    if (!contains(orchestrator_entry, kInterfaces) || !truthy(orchestrator_entry[kInterfaces])) {
        del_item(testbed_topology, actual);
        return;
    }
    bool renamed = !eq(py::reinterpret_borrow<py::object>(actual), logical);
    if (renamed) topology[actual] = deep_copy(topology[logical]);
    py::object entry = topology[actual];
    py::object interfaces = entry[kInterfaces];
    del_item(entry, kInterfaces);
    py::object testbed_itfs = orchestrator_entry[kInterfaces];
    kModule.log("debug",
                py::str("Interfaces for ") + py::str(actual) + py::str(" from testbed: ") + py::str(testbed_itfs));
    py::dict moved = transfer_interfaces(self, interfaces, testbed_itfs, logical);
    if (!moved.empty()) entry[kInterfaces] = moved;
    if (renamed) del_item(topology, logical);
    if (!truthy(entry)) del_item(topology, actual);
}

void populate_enhanced_logical_testbed_config(py::object self) {
    kModule.log("debug", "Transferring content from logical testbed file to testbed topology...");
    // One level only: the sections stay shared with the logical testbed.
    py::object enhanced = kModule.global("copy").attr("copy")(self.attr("logical_testbed_config"));
    self.attr("enhanced_logical_testbed_config") = enhanced;
    for (py::handle item : items_of(self.attr("dev_name_xref"))) {
        py::object actual = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object logical = py::reinterpret_borrow<py::tuple>(item)[1];
        if (!eq(actual, logical)) enhanced[kDevices][actual] = enhanced[kDevices][logical];
        drop_ignored_keys(
            self.attr("_logical_device_keys_to_ignore"), [&] { return py::object(enhanced[kDevices][actual]); },
            logical);
        py::object devices = enhanced[kDevices];
        if (!truthy(devices.attr("get")(actual))) devices.attr("pop")(actual, py::none());
        try {
            transfer_topology(self, enhanced, actual, logical);
        } catch (py::error_already_set& e) {
            if (!matches_any(e, {PyExc_KeyError})) throw;
            kModule.log("debug", str_format("Did not find any topology entry for logical device {}.", logical));
        }
    }
}

void testbed_name_alias_processing(py::object /*self*/, py::object config) {
    kModule.log("debug", "Doing testbed name/alias processing ...");
    std::optional<py::object> section = optional_item(config, kTestbed);
    std::optional<py::object> name = section ? optional_item(*section, "name") : std::nullopt;
    if (!name) {
        kModule.log("debug", "No testbed name found in logical config.");
        return;
    }
    py::object alias = section->attr("get")("alias");
    if (!truthy(alias)) {
        (*section)[py::str("alias")] = *name;
    } else if (!eq(alias, *name)) {
        kModule.log("warning", str_format("Removing name {} from testbed config.", *name));
    }
    del_item(*section, "name");
}

// The key under which a plain value sits in its parent.  Keys may hold
// slashes (interface names), so the key is found in the parents rather than
// cut from the path: the longest key that ends the path and holds this very
// pair of values.  Paths and keys stay Python text: they may hold
// undecodable bytes.
py::object key_of_pair(py::handle from_parent, py::handle from_items, py::handle to_parent, py::handle to_items,
                       py::handle path) {
    py::object found;
    std::size_t best = 0;
    py::object ends_path = path.attr("endswith");
    if (PyMapping_Check(to_parent.ptr()) && has_attr(to_parent, "items")) {
        bool from_is_map = PyMapping_Check(from_parent.ptr()) && has_attr(from_parent, "get");
        for (py::handle item : items_of(to_parent)) {
            py::handle key = py::reinterpret_borrow<py::tuple>(item)[0];
            py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
            py::str suffix = py::str("/") + py::str(key);
            if (!value.is(to_items) || !truthy(ends_path(suffix))) continue;
            if (from_is_map && !from_parent.attr("get")(key).is(from_items)) continue;
            if (!found || py::len(suffix) > best) {
                found = py::reinterpret_borrow<py::object>(key);
                best = py::len(suffix);
            }
        }
    }
    if (found) return found;
    return path.attr("rpartition")("/")[py::int_(2)];
}

void merge_testbed_configs(py::object self, py::object from_parent, py::object from_items, py::object to_parent,
                           py::object to_items, py::object path_obj) {
    py::str path(path_obj);
    if (py::len(path) == 0) kModule.log("debug", "Merging orchestrator-generated content into testbed topology ...");
    py::object mapping_type = kModule.global("MutableMapping");
    bool from_is_map = isinstance_of(from_items, mapping_type);
    bool to_is_map = isinstance_of(to_items, mapping_type);

    if (!from_is_map && !to_is_map) {
        if (truthy(to_items) && !eq(to_items, from_items)) {
            kModule.log("warning", str_format("Testbed configuration merge conflict resolved.\nReplacing path={} : "
                                              "old value={}, new value={}.",
                                              path_obj, shown_value(to_items, path), shown_value(from_items, path)));
        }
        to_parent[key_of_pair(from_parent, from_items, to_parent, to_items, path)] = from_items;
        return;
    }
    if (from_is_map != to_is_map) {
        raise_obj(
            py::handle(PyExc_TypeError)(str_format("Invalid testbed YAML data, path={}, from={}, to={}.", path_obj,
                                                   pformat(from_items, path), pformat(to_items, path))));
    }
    bool device_level = py::str("/devices").equal(path) || py::str("/topology").equal(path);
    py::object logical_devices = device_level ? py::object(self.attr("logical_devices")) : py::object(py::none());
    py::object actual_devices = device_level ? py::object(self.attr("actual_devices")) : py::object(py::none());
    for (py::handle key : py::list(from_items)) {
        // Logical placeholders that the orchestrator did not report as
        // actual devices are not carried into the actual testbed.
        if (device_level && contains(logical_devices, key) && !contains(actual_devices, key)) continue;
        if (contains(to_items, key)) {
            self.attr("_merge_testbed_configs")(
                py::arg("from_items_parent") = from_items, py::arg("from_items") = from_items[key],
                py::arg("to_items_parent") = to_items, py::arg("to_items") = to_items[key],
                py::arg("path") = str_format("{}/{}", path_obj, key));
        } else {
            to_items[key] = from_items[key];
        }
    }
}

}  // namespace

void register_merge(py::module_&, ClassBuilder& worker) {
    worker.def("_interface_is_present", &interface_is_present, py::arg("interface_name"), py::arg("interface_dict"));
    worker.def("_populate_enhanced_logical_testbed_config", &populate_enhanced_logical_testbed_config);
    worker.def("_testbed_name_alias_processing", &testbed_name_alias_processing, py::arg("logical_testbed_config"));
    worker.def("_merge_testbed_configs", &merge_testbed_configs, py::kw_only(),
               py::arg("from_items_parent") = py::none(), py::arg("from_items"),
               py::arg("to_items_parent") = py::none(), py::arg("to_items"), py::arg("path") = "");
}

}  // namespace bremlo::bases::testbed
