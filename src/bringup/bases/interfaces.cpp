// Interface names after a launch: binding actual interfaces to the logical
// interfaces they stand for (through aliases), and the cross reference from
// logical to actual interface names built from those aliases.
#include <optional>

#include "testbed.hpp"

namespace bremlo::bases::testbed {

namespace {

// kBound marks a logical interface that _logical_itf_name_assign_succeeded has already bound.
constexpr const char* kLink = "link";
constexpr const char* kType = "type";
constexpr const char* kAlias = "alias";
constexpr const char* kBound = "boundToInterface";

// Binds one actual interface to the first unbound logical interface of the
// logical device with an equal type and link.  The mark on the logical
// interface keeps every later actual interface off it.
bool logical_itf_name_assign_succeeded(py::object self, py::object log_dev_name, py::object actual) {
    // Both the logical topology and the actual interface's link are required; one debug message
    // covers the lack of either.
    std::optional<py::object> logical_topology = optional_item(self.attr("logical_testbed_config"), kTopology);
    std::optional<py::object> link = logical_topology ? optional_item(actual, kLink) : std::nullopt;
    if (!link) {
        kModule.log("debug", "No topology found in original testbed config.");
        return false;
    }
    auto logical_dev = log_if_absent(optional_item(*logical_topology, log_dev_name), "debug",
                                     "Logical device {} not found in original testbed config topology.", log_dev_name);
    if (!logical_dev) return false;
    auto logical_itfs = log_if_absent(optional_item(*logical_dev, kInterfaces), "debug",
                                      "No interfaces found for logical device {}.", log_dev_name);
    if (!logical_itfs) return false;

    // Logical interfaces are tried in mapping order, so the earliest free match wins. Example:
    // Eth1 (type e, link L1, already bound) and Eth2 (type e, link L1): an actual interface {type
    // e, link L1} gets alias Eth2.
    for (py::handle item : items_of(*logical_itfs)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object entry = py::reinterpret_borrow<py::tuple>(item)[1];
        if (contains(entry, kBound)) continue;  // taken, whatever the mark says
        std::optional<py::object> logical_type = optional_item(entry, kType);
        // Missing type on either side logs an error naming the logical interface and skips it.
        std::optional<py::object> actual_type = logical_type ? optional_item(actual, kType) : std::nullopt;
        if (!actual_type) {
            kModule.log("error", str_format("No type found for logical device {} interface {}.", log_dev_name, name));
            continue;
        }
        if (!eq(*logical_type, *actual_type)) continue;
        auto logical_link = log_if_absent(optional_item(entry, kLink), "debug",
                                          "No link found for interface {} in device {} topology.", name, log_dev_name);
        if (!logical_link) continue;
        if (eq(*logical_link, *link)) {
            // Both entries are changed in place, so testbed_config and logical_testbed_config
            // themselves carry the binding.
            actual[kAlias] = name;
            entry[kBound] = true;
            return true;
        }
    }
    return false;
}

// Returns without binding anything unless both configs have a topology; the aliases set here are
// what binds() prefers when building the cross reference.
void add_interface_aliases(py::object self) {
    kModule.log("debug", "Starting logical to physical interface name mapping...");
    py::object xref = self.attr("dev_name_xref");
    py::object tb = self.attr("testbed_config");
    if (!contains(tb, kTopology) || !contains(self.attr("logical_testbed_config"), kTopology)) return;
    for (py::handle dev_item : items_of(tb[kTopology])) {
        py::object dev_name = py::reinterpret_borrow<py::tuple>(dev_item)[0];
        py::object dev = py::reinterpret_borrow<py::tuple>(dev_item)[1];
        if (!contains(dev, kInterfaces)) continue;
        for (py::handle itf_item : items_of(dev[kInterfaces])) {
            py::object itf_name = py::reinterpret_borrow<py::tuple>(itf_item)[0];
            py::object itf = py::reinterpret_borrow<py::tuple>(itf_item)[1];
            // Interfaces without a link, and devices with no logical counterpart in dev_name_xref,
            // are skipped without a message.
            if (!contains(itf, kLink) || !contains(xref, dev_name)) continue;
            py::object log_dev = xref[dev_name];
            if (truthy(self.attr("_logical_itf_name_assign_succeeded")(log_dev, itf))) {
                kModule.log("debug",
                            str_format("Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
                                       log_dev, itf[kAlias], dev_name, itf_name));
            }
        }
    }
}

// True when `value` is among the values of `mapping`.
bool among_values(py::handle mapping, py::handle value) {
    // The values are actual interface names already bound for this logical device, compared with
    // Python equality.
    for (py::handle v : py::iter(mapping.attr("values")())) {
        if (eq(v, value)) return true;
    }
    return false;
}

// Whether actual interface `ai` (entry `ae`, link `ak`) binds to logical
// interface `li` (link `lk`), given the bindings `x` made so far for the
// logical device.
bool binds(py::handle x, py::handle ai, py::handle ae, py::handle ak, py::handle li, py::handle lk) {
    // Rules in order: equal links, logical interface not yet bound, actual interface not yet used,
    // then the alias must name the logical interface, else the actual name must equal it. Example:
    // actual Gi0/1 (alias Eth1, link L) with logical Eth1 (link L) and empty x binds; with x
    // {Eth1: Gi0/2} it does not.
    if (!eq(ak, lk)) return false;
    if (contains(x, li) && truthy(x[li])) return false;
    if (among_values(x, ai)) return false;
    py::object alias = ae.attr("get")(kAlias);
    if (truthy(alias)) return eq(alias, li);
    return eq(py::reinterpret_borrow<py::object>(ai), li);
}

// One actual device's interfaces against its logical device's interfaces.
void xref_device(py::object self, py::dict xref, py::handle actual, py::handle logical) {
    // Walks testbed_config through topology, the actual device and its interfaces; any level
    // missing ends this device.
    auto itfs = log_if_absent(optional_item(self.attr("testbed_config"), kTopology, actual, kInterfaces), "debug",
                              "Found no interfaces for actual device {} in testbed configuration", actual);
    if (!itfs) return;
    for (py::handle item : items_of(*itfs)) {
        py::object ai = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object ae = py::reinterpret_borrow<py::tuple>(item)[1];
        std::optional<py::object> ak = optional_item(ae, kLink);
        // Logical interfaces are looked up only when the actual interface has a link, so both
        // absences share the one debug message.
        std::optional<py::object> logical_itfs =
            ak ? optional_item(self.attr("logical_testbed_config"), kTopology, logical, kInterfaces) : std::nullopt;
        if (!logical_itfs) {
            kModule.log("debug", str_format("Found no link for actual device {} interface {}.", actual, ai));
            continue;
        }
        for (py::handle litem : items_of(*logical_itfs)) {
            py::object li = py::reinterpret_borrow<py::tuple>(litem)[0];
            py::object le = py::reinterpret_borrow<py::tuple>(litem)[1];
            auto lk = log_if_absent(optional_item(le, kLink), "debug",
                                    "Found no link for logical device {} interface {}.", logical, li);
            if (!lk) continue;
            // Re-read on every pass, so a binding made for an earlier actual interface blocks
            // reuse; an empty dict stands in until the device's first binding.
            py::object x = xref.contains(logical) ? py::object(xref[logical]) : py::object(py::dict());
            if (binds(x, ai, ae, *ak, li, *lk)) {
                // The first setdefault creates the device's map on its first binding; the second
                // never replaces an existing binding for li.
                xref.attr("setdefault")(logical, py::dict()).attr("setdefault")(li, ai);
            }
        }
    }
}

// Starts dev_intf_xref afresh on every call as logical device to {logical interface: actual
// interface}; it is set on self before filling, so a propagating error leaves the partial map in
// place.
void populate_intf_name_xref(py::object self) {
    py::dict xref;
    self.attr("dev_intf_xref") = xref;
    for (py::handle item : items_of(self.attr("dev_name_xref"))) {
        py::object actual = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object logical = py::reinterpret_borrow<py::tuple>(item)[1];
        try {
            xref_device(self, xref, actual, logical);
        } catch (py::error_already_set& e) {
            // TypeError (a None or non-subscriptable level) only ends the current device; the loop
            // goes on with the next, and other errors propagate.
            if (!e.matches(PyExc_TypeError)) throw;
            kModule.log("debug", "No testbed configuration found.");
        }
    }
}

}  // namespace

void register_interfaces(py::module_&, ClassBuilder& worker) {
    worker.def("_populate_intf_name_xref", &populate_intf_name_xref);
    worker.def("_add_interface_aliases", &add_interface_aliases);
    // The second argument's keyword name is "interfaceDict", not a snake_case name.
    worker.def("_logical_itf_name_assign_succeeded", &logical_itf_name_assign_succeeded, py::arg("log_dev_name"),
               py::arg("interfaceDict"));
}

}  // namespace bremlo::bases::testbed
