// Carrying the user's logical testbed content over to the launched
// topology: re-keying it from logical to actual names, turning the user's
// testbed name into the alias, and merging it over the orchestrator's
// testbed (user values win).
#include <optional>
#include <utility>

#include "attrs.hpp"
#include "testbed.hpp"
#include "walks.hpp"

namespace bremlo::bases::testbed {

namespace {

// Testbed content in a message: masked, and refused when its aliases would
// print without bound.  Anything at a path through a key naming a secret
// is masked whole.
py::object pformat(py::handle value, py::handle path) {
    if (path_names_secret(path)) return py::str(std::string(kSecretMask));
    return kModule.global("pformat")(printable_masked(value, py::str("the testbed"), path_keys(path)));
}

// A plain value (text, number, list) in a merge message, masked the same way.
py::object shown_value(py::handle value, py::handle path) {
    if (path_names_secret(path)) return py::str(std::string(kSecretMask));
    return masked_copy(value, nullptr, path_keys(path));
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

// A copy of user content that shares no node with the original or within
// itself: a node that aliases share is copied once per use, so a later
// change in one place (the merge, the static overlay) never shows in
// another device.  The content is checked beforehand (check_document), so
// the copy is bounded and meets no cycle.
py::object unshared_copy(py::handle value) {
    if (is_mapping(value)) {
        py::dict out;
        for (py::handle item : items_of(value)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[kv[0]] = unshared_copy(kv[1]);
        }
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(unshared_copy(item));
        return out;
    }
    PyObject* p = value.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p) ||
        PyBytes_Check(p)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    return deep_copy(value);
}

// The interfaces of one device as they are carried across, by actual name.
// Each logical interface lands under exactly one name; where two different
// interfaces would need the same name, the logical one is kept under a free
// name and a warning names both.
class CarriedInterfaces {
   public:
    CarriedInterfaces(py::object self, py::handle logical_itfs, py::handle testbed_itfs, py::handle actual,
                      py::handle logical)
        : self_(std::move(self)),
          logical_itfs_(py::reinterpret_borrow<py::object>(logical_itfs)),
          testbed_itfs_(py::reinterpret_borrow<py::object>(testbed_itfs)),
          actual_(py::reinterpret_borrow<py::object>(actual)),
          logical_(py::reinterpret_borrow<py::object>(logical)) {}

    // A logical interface bound to actual interface `target`: its content
    // without the keys that only the logical topology needs.
    void bound(py::handle name, py::handle content, py::handle target) {
        if (taken(target)) return clash(name, content, target);
        put(target, name, content);
        drop_ignored_keys(
            self_.attr("_logical_interface_keys_to_ignore"), [&] { return py::object(out_[target]); }, logical_);
    }

    // A logical interface that the orchestrator's interfaces know by name,
    // but that no actual interface is bound to.
    void unbound(py::handle name, py::handle content) {
        auto [holder, claims] = holder_of(name);
        bool same_interface = holder && (!truthy(claims) || eq(claims, name));
        if (!same_interface) return clash(name, content, holder ? *holder : name);
        kModule.log("debug", str_format("Carrying logical interface {} of logical device {} over to actual "
                                        "interface {} of device {}.",
                                        name, logical_, *holder, actual_));
        bound(name, content, *holder);
    }

    // Only in the logical testbed: kept under its own name, whole.
    void logical_only(py::handle name, py::handle content) {
        if (taken(name)) return clash(name, content, name);
        put(name, name, content);
    }

    py::dict result() const { return out_; }

   private:
    bool taken(py::handle target) const { return out_.contains(target); }

    void put(py::handle target, py::handle name, py::handle content) {
        out_[target] = content;
        placed_[target] = name;
    }

    // The orchestrator's interface that goes by `name` (by its key, else by
    // its alias) and the logical interface that it stands for (its alias).
    std::pair<std::optional<py::object>, py::object> holder_of(py::handle name) const {
        if (auto entry = optional_item(testbed_itfs_, name)) {
            py::object claims = is_mapping(*entry) ? entry->attr("get")("alias") : py::none();
            return {py::reinterpret_borrow<py::object>(name), claims};
        }
        for (py::handle item : items_of(testbed_itfs_)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (contains(kv[1], "alias") && eq(kv[1][py::str("alias")], name)) return {kv[0], kv[1]["alias"]};
        }
        return {std::nullopt, py::none()};
    }

    // What `target` already stands for, for the clash warning.
    py::object standing_for(py::handle target) const {
        if (out_.contains(target)) return placed_[target];
        auto entry = optional_item(testbed_itfs_, target);
        py::object alias = entry && is_mapping(*entry) ? entry->attr("get")("alias") : py::none();
        return truthy(alias) ? alias : py::object(py::str("an interface of its own"));
    }

    bool name_in_use(py::handle candidate) const {
        return contains(testbed_itfs_, candidate) || contains(logical_itfs_, candidate) || taken(candidate) ||
               truthy(self_.attr("_interface_is_present")(candidate, testbed_itfs_));
    }

    void clash(py::handle name, py::handle content, py::handle target) {
        py::str base = py::str(name) + py::str("-logical");
        py::str free = base;
        for (int n = 2; name_in_use(free); ++n) free = str_format("{}-{}", base, n);
        kModule.log("warning", str_format("Interface name clash on device {}: logical interface {} of logical device "
                                          "{} would be carried over to interface {}, which stands for logical "
                                          "interface {}; the logical interface is kept as {}.",
                                          actual_, name, logical_, target, standing_for(target), free));
        put(free, name, content);
    }

    py::object self_, logical_itfs_, testbed_itfs_, actual_, logical_;
    py::dict out_;
    py::dict placed_;  // actual name -> the logical interface carried there
};

// The logical interfaces I of one device, re-keyed to actual names.  Their
// content is the transfer's own copy, so it moves without another copy.
py::dict transfer_interfaces(py::object self, py::handle interfaces, py::handle testbed_itfs, py::handle actual,
                             py::handle logical) {
    CarriedInterfaces carried(self, interfaces, testbed_itfs, actual, logical);
    for (py::handle item : items_of(interfaces)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object content = py::reinterpret_borrow<py::tuple>(item)[1];
        if (truthy(content) && !truthy(self.attr("_interface_is_present")(name, testbed_itfs))) {
            kModule.log("debug", str_format("Detected interface {} specified only in logical testbed. Copying it "
                                            "to the actual testbed ...",
                                            name));
            carried.logical_only(name, content);
            continue;
        }
        if (auto target = optional_item(self.attr("dev_intf_xref"), logical, name)) {
            carried.bound(name, content, *target);
        } else if (truthy(content)) {
            carried.unbound(name, content);
        } else {
            kModule.log("debug", str_format("Did not find any actual interface bound to logical device {}, "
                                            "interface {}.",
                                            logical, name));
        }
    }
    return carried.result();
}

// Topology of one mapped device (steps on T and testbed_config), read from
// the logical testbed as loaded; a missing key ends the device, and the
// caller logs it.
void transfer_topology(py::object self, py::handle source, py::handle enhanced, py::handle actual, py::handle logical) {
    py::object topology = enhanced[kTopology];
    py::object testbed_topology = self.attr("testbed_config")[kTopology];
    py::object orchestrator_entry = testbed_topology[actual];
    if (!contains(orchestrator_entry, kInterfaces) || !truthy(orchestrator_entry[kInterfaces])) {
        del_item(testbed_topology, actual);
        return;
    }
    py::object entry = unshared_copy(source[kTopology][logical]);
    topology[actual] = entry;
    py::object interfaces = entry[kInterfaces];
    del_item(entry, kInterfaces);
    py::object testbed_itfs = orchestrator_entry[kInterfaces];
    kModule.log("debug",
                py::str("Interfaces for ") + py::str(actual) + py::str(" from testbed: ") + py::str(testbed_itfs));
    py::dict moved = transfer_interfaces(self, interfaces, testbed_itfs, actual, logical);
    if (!moved.empty()) entry[kInterfaces] = moved;
    // The logical name leaves the result, unless it is an actual name too.
    if (!eq(actual, logical) && !contains(self.attr("dev_name_xref"), logical)) {
        topology.attr("pop")(logical, py::none());
    }
    if (!truthy(entry)) del_item(topology, actual);
}

// The devices and topology sections of the result start as copies of the
// logical ones, with a mark in place of every entry whose name is the
// actual name of another logical device: that name is filled from its own
// logical device, never from the logical device of the same name.
py::object sections_to_fill(py::handle source, py::handle xref, py::handle mark) {
    py::dict enhanced;
    for (py::handle item : items_of(source)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        bool named_by_device = eq(kv[0], py::str(kDevices)) || eq(kv[0], py::str(kTopology));
        if (!named_by_device || !is_mapping(kv[1])) {
            enhanced[kv[0]] = unshared_copy(kv[1]);
            continue;
        }
        py::dict section;
        for (py::handle entry : items_of(kv[1])) {
            py::tuple name_value = py::reinterpret_borrow<py::tuple>(entry);
            auto logical = optional_item(xref, name_value[0]);
            bool renamed_target = logical && !eq(*logical, name_value[0]);
            section[name_value[0]] =
                renamed_target ? py::reinterpret_borrow<py::object>(mark) : unshared_copy(name_value[1]);
        }
        enhanced[kv[0]] = section;
    }
    return enhanced;
}

// Entries still marked belong to no device: their logical device of the
// same name is not the one behind that actual name.
void drop_marks(py::handle enhanced, py::handle mark) {
    for (const char* name : {kDevices, kTopology}) {
        auto section = optional_item(enhanced, name);
        if (!section || !PyDict_Check(section->ptr())) continue;
        for (py::handle key : py::list(*section)) {
            if (py::object((*section)[key]).is(mark)) del_item(*section, key);
        }
    }
}

void populate_enhanced_logical_testbed_config(py::object self) {
    kModule.log("debug", "Transferring content from logical testbed file to testbed topology...");
    // Read from the logical testbed as loaded and written into a result of
    // its own: an actual name may be another device's logical name (a swap,
    // a rotation), and the logical testbed itself stays as it was loaded.
    py::object source = self.attr("logical_testbed_config");
    check_document(source, py::str("the logical testbed"));
    py::object xref = self.attr("dev_name_xref");
    py::object mark = builtin("object")();
    py::object enhanced = sections_to_fill(source, xref, mark);
    self.attr("enhanced_logical_testbed_config") = enhanced;
    for (py::handle item : items_of(xref)) {
        py::object actual = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object logical = py::reinterpret_borrow<py::tuple>(item)[1];
        bool renamed = !eq(actual, logical);
        if (renamed) enhanced[kDevices][actual] = unshared_copy(source[kDevices][logical]);
        drop_ignored_keys(
            self.attr("_logical_device_keys_to_ignore"), [&] { return py::object(enhanced[kDevices][actual]); },
            logical);
        py::object devices = enhanced[kDevices];
        // The logical name stays beside the actual one, with the same
        // content, unless it is an actual name too.
        if (renamed && contains(devices, logical) && !contains(xref, logical)) {
            devices[logical] = unshared_copy(devices[actual]);
        }
        if (!truthy(devices.attr("get")(actual))) devices.attr("pop")(actual, py::none());
        try {
            transfer_topology(self, source, enhanced, actual, logical);
        } catch (py::error_already_set& e) {
            if (!matches_any(e, {PyExc_KeyError})) throw;
            kModule.log("debug", str_format("Did not find any topology entry for logical device {}.", logical));
        }
    }
    drop_marks(enhanced, mark);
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

// The sections whose keys are device names.
bool is_device_section(const py::str& path) {
    return py::str("/devices").equal(path) || py::str("/topology").equal(path);
}

// A logical device that the launch did not produce under its own name: a
// placeholder, never a device of the actual testbed.
bool is_placeholder(py::handle self, py::handle name) {
    return contains(self.attr("logical_devices"), name) && !contains(self.attr("actual_devices"), name);
}

// A device section that the orchestrator's testbed lacks is taken without
// its placeholders (the user's mapping itself when it has none): a launch
// that reported no devices, or no topology, gains none under logical names.
py::object without_placeholders(py::handle self, py::handle section) {
    py::object kept = py::reinterpret_borrow<py::object>(section);
    if (!is_mapping(section)) return kept;
    py::dict filtered;
    bool dropped = false;
    for (py::handle item : items_of(section)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (is_placeholder(self, kv[0])) {
            dropped = true;
        } else {
            filtered[kv[0]] = kv[1];
        }
    }
    return dropped ? py::object(filtered) : kept;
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
    for (py::handle key : py::list(from_items)) {
        if (is_device_section(path) && is_placeholder(self, key)) continue;
        py::str key_path = str_format("{}/{}", path_obj, key);
        if (contains(to_items, key)) {
            self.attr("_merge_testbed_configs")(
                py::arg("from_items_parent") = from_items, py::arg("from_items") = from_items[key],
                py::arg("to_items_parent") = to_items, py::arg("to_items") = to_items[key], py::arg("path") = key_path);
        } else if (is_device_section(key_path)) {
            to_items[key] = without_placeholders(self, from_items[key]);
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
