// Post-processing: groups, platforms and cleaners expanded into devices, and
// the bringup entry resolved to its class.
#include "loader_core.hpp"

namespace bremlo::loader_core {
namespace {

// Working tables of one process_groups run.
struct Tracking {
    // When the loader's device_name_to_group is still None, process_groups shares this dict with
    // it, so later group lookups see the same mapping.
    py::dict membership;  // device name -> group name
    py::dict devices;     // device name -> cleaner class naming it directly
    py::dict groups;      // group name -> cleaner class naming it
    // assign_cleaner_groups fills this with each cleaner's final device list, and process_groups
    // warns for every content device missing from it.
    py::list cleaned;     // every device some cleaner cleans
    // The popped groups section, after expand_group has rewritten each definition's devices;
    // assign_cleaner_groups reads group members from here.
    py::object groupdefs;
};

// Resolves each name through the loader's _get_actual_device_name, keeping the order, into a new
// list that replaces the entry's own list.
py::list actual_names(py::object self, py::handle names) {
    py::object actual = self.attr("_get_actual_device_name");
    py::list out;
    for (auto name : names) out.append(actual(name));
    return out;
}

// Testbed devices of the listed platforms, warning for each that matches none.
py::list devices_of_platforms(py::handle device_pairs, py::handle platforms, const char* warning_fmt,
                              py::handle owner) {
    // Platforms are handled in the given order and each platform's devices in testbed order, so a
    // platform listed twice adds its devices twice. warning_fmt is filled with the platform and
    // then the owner.
    py::list found;
    for (auto platform : platforms) {
        py::list matching = devices_matching(device_pairs, "platform", platform);
        for (auto name : matching) found.append(name);
        if (matching.empty()) kModule.log("warning", str_format(warning_fmt, platform, owner));
    }
    return found;
}

// A group's or cleaner's platforms become the testbed devices of those
// platforms (when there is a testbed); the entry keeps no platforms key.
void expand_platforms(py::handle entry, py::handle platforms, py::handle testbed, const char* warning_fmt,
                      py::handle owner) {
    // With no platforms or no testbed, devices stays as it was. Both callers make platforms and
    // devices exclusive first, so this replacement never discards devices named directly.
    if (truthy(platforms) && truthy(testbed)) {
        set_item(entry, "devices", devices_of_platforms(testbed_devices(testbed), platforms, warning_fmt, owner));
    }
    // Both callers setdefault the key beforehand, so this removal always finds it, even when the
    // list is empty.
    del_item(entry, "platforms");
}

void expand_group(py::object self, py::object content, Tracking& t, py::handle group_name, py::handle group) {
    // The three keys are created when absent, so the checks below see lists and the later
    // deletions of platforms and os always find their key.
    py::object platforms = setdefault_list(group, "platforms");
    py::object devices = setdefault_list(group, "devices");
    py::object oses = setdefault_list(group, "os");
    // Counts the non-empty group types. For example, platforms [a] with os [b] gives 2 and raises;
    // all three empty gives 0, and the group simply has no members.
    if (int(truthy(platforms)) + int(truthy(devices)) + int(truthy(oses)) >= 2) {
        raise_text(PyExc_ValueError,
                   str_format("Group {} specifies more than a single group type. This is not supported. "
                              "Specify one of the following group types: os, platforms, devices.",
                              group_name));
    }
    if (truthy(devices)) set_item(group, "devices", actual_names(self, devices));

    py::object testbed = self.attr("testbed");
    expand_platforms(group, platforms, testbed,
                     "Platform {} specified in group {} not found in any testbed device.  Ignoring...", group_name);
    // Each os adds the testbed devices whose os attribute equals it, in testbed order; the
    // collected list then replaces devices.
    if (truthy(oses) && truthy(testbed)) {
        py::list pairs = testbed_devices(testbed);
        py::list found;
        for (auto os_name : oses) {
            for (auto name : devices_matching(pairs, "os", os_name)) found.append(name);
            if (found.empty()) {
                kModule.log("warning",
                            str_format("os {} specified in group {} not found in any testbed device.  Ignoring...",
                                       os_name, group_name));
            }
        }
        set_item(group, "devices", found);
    }
    del_item(group, "os");

    // The group's configuration is written into content['devices'], and a device entry is created
    // for each member that had none.
    py::object content_devices = get_item(content, "devices");
    py::object setdefault = kModule.global("recursive_setdefault");
    py::object deepcopy = kModule.global("copy").attr("deepcopy");
    py::object members = get_item(group, "devices");
    // The members receive the group's configuration, never its member list
    // (which each entry would drop again); leaving it out keeps large groups
    // from copying the whole list once per member.
    py::dict shared;
    for (auto pair : items_of(group)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        if (py::str("devices").not_equal(kv[0])) shared[kv[0]] = kv[1];
    }
    for (auto name : members) {
        if (!contains(content_devices, name)) {
            // A new member gets a deep copy, so members share no nested objects with each other or
            // with the group definition.
            set_item(content_devices, name, deepcopy(shared));
        } else {
            // An existing member is combined with the shared configuration through
            // recursive_setdefault, and the result is stored back.
            set_item(content_devices, name, setdefault(get_item(content_devices, name), shared));
        }
        // Drops any devices key the member's own entry held.
        pop_or(get_item(content_devices, name), "devices", py::none());
        // By the time this raises, the member's entry has already been updated. The message names
        // the earlier group from membership and then the current group.
        if (contains(t.membership, name)) {
            raise_text(PyExc_ValueError,
                       str_format("Each device may only belong to one group. Caught '{}' belonging to both "
                                  "'{}' and '{}'.",
                                  name, t.membership[name], group_name));
        }
        t.membership[name] = group_name;
    }
}

void add_default_cleaner(py::object self, py::object content) {
    // A default cleaner is added only when there are no cleaners, there are devices and a testbed
    // exists.
    if (truthy(get_or_none(content, "cleaners"))) return;
    py::object devices = get_or_none(content, "devices");
    if (!truthy(devices)) return;
    py::object testbed = self.attr("testbed");
    if (!truthy(testbed)) return;
    // Last: the first read looks the class up through the entry points,
    // which content without devices or a testbed never needs.
    if (!truthy(self.attr("default_cleaner_cls"))) return;
    // Every device listed, the testbed's or not: one the testbed lacks (a
    // mistyped name) then fails as it does when a cleaner names it, rather
    // than being left out in silence.
    py::dict entry;
    entry["class"] = self.attr("default_cleaner_cls");
    // Listing the devices mapping yields its keys, so the entry names every content device.
    entry["devices"] = py::list(devices);
    py::dict cleaners;
    // The cleaner is keyed by the class's __name__, which resolve_cleaner then receives as its
    // class_name.
    cleaners[self.attr("default_cleaner_cls").attr("__name__")] = entry;
    set_item(content, "cleaners", cleaners);
}

// Falls back to the object itself when it has no __name__, so the error message still has
// something to show.
py::object class_name_of(py::handle cls) { return attr_or(cls, "__name__", cls); }

// Turns a module entry into a class entry, normalises the device lists and claims each directly
// named device for this class in t.devices. It must run for every cleaner before any
// assign_cleaner_groups call.
void resolve_cleaner(py::object self, Tracking& t, py::handle class_name, py::handle entry) {
    if (!contains(entry, py::str("class"))) {
        // Neither class nor module: the lookup fails with the missing key.
        py::object module = get_item(entry, "module");
        del_item(entry, "module");
        py::object cls;
        try {
            // The cleaner's key is the attribute name looked up in the module; the module key has
            // already been removed from the entry at this point.
            cls = py::getattr(module, class_name);
        } catch (py::error_already_set& e) {
            // Only a missing attribute becomes an ImportError, chained to the original error as
            // its context; any other error passes through unchanged.
            if (!e.matches(PyExc_AttributeError)) throw;
            py::object context = e.value();
            raise_in_context(py::handle(PyExc_ImportError)(
                                 str_format("Clean class '{}' cannot be found in module '{}'", class_name, module)),
                             context);
        }
        set_item(entry, "class", cls);
    }
    // These defaults make the later reads safe; groups is kept for assign_cleaner_groups, which
    // pops it.
    py::object platforms = setdefault_list(entry, "platforms");
    py::object devices = setdefault_list(entry, "devices");
    setdefault_list(entry, "groups");
    py::object cls = get_item(entry, "class");
    if (truthy(devices) && truthy(platforms)) {
        raise_text(PyExc_ValueError, str_format("Both devices and platforms were specified for cleaner {}.  Only "
                                                "one or the other may be specified.",
                                                class_name_of(cls)));
    }
    if (truthy(devices)) set_item(entry, "devices", actual_names(self, devices));
    expand_platforms(entry, platforms, self.attr("testbed"),
                     "Platform {} specified in cleaner {} not found in any testbed device.  Ignoring...", class_name);
    // Devices that came from platforms are claimed here too, so a device reached through two
    // cleaners' platforms raises just like a device named twice.
    for (auto name : get_item(entry, "devices")) {
        if (contains(t.devices, name)) {
            raise_text(PyExc_ValueError,
                       str_format("Multiple cleaner definition found for for device '{}': '{!s}' and '{!s}'", name,
                                  t.devices[name], cls));
        }
        t.devices[name] = cls;
    }
}

// Runs only after every resolve_cleaner call, so t.devices holds all direct claims by the time
// group members are filtered below.
void assign_cleaner_groups(Tracking& t, py::handle entry) {
    py::object cls = get_item(entry, "class");
    // Popping groups means the returned cleaner entries hold no groups key.
    py::object groups = pop_or(entry, "groups", py::list());
    for (auto group : groups) {
        if (!contains(t.groupdefs, group)) raise_text(PyExc_ValueError, str_format("Group '{}' is undefined", group));
        if (contains(t.groups, group)) {
            raise_text(PyExc_ValueError,
                       str_format("Multiple cleaner definition found for for group '{}': '{!s}' and '{!s}'", group,
                                  t.groups[group], cls));
        }
        t.groups[group] = cls;
        py::object devices = get_item(entry, "devices");
        devices.attr("extend")(get_item(get_item(t.groupdefs, group), "devices"));
        // Group members are added, then duplicates are removed and the list is sorted. For
        // example, devices [r2] with group members [r2, r1] becomes [r1, r2]. Cleaners that use no
        // group keep their original order.
        set_item(entry, "devices", builtin("sorted")(builtin("set")(devices)));
    }
    py::object devices = get_item(entry, "devices");
    // Iterates over a copy because names are removed from the list itself. A device claimed
    // directly by a cleaner of another class leaves this one, so naming a device directly wins
    // over group membership.
    for (auto name : py::list(devices)) {
        if (contains(t.devices, name) && py::object(t.devices[name]).not_equal(cls)) devices.attr("remove")(name);
    }
    // Collects the final devices for the missing-cleaner warning in process_groups.
    t.cleaned.attr("extend")(devices);
}

py::object process_groups(py::object self, py::object content) {
    Tracking t;
    // Only when the loader has no mapping yet does it share this run's membership dict; otherwise
    // the existing mapping is left alone and this run's table stays private.
    if (self.attr("device_name_to_group").is_none()) self.attr("device_name_to_group") = t.membership;
    // The groups section is popped, so the returned content has no groups key, even when no groups
    // were defined.
    t.groupdefs = pop_or(content, "groups", py::dict());

    for (auto pair : items_of(t.groupdefs)) {
        py::tuple ng = py::reinterpret_borrow<py::tuple>(pair);
        expand_group(self, content, t, ng[0], ng[1]);
    }

    // Runs after group expansion, so devices created by groups also get the default cleaner.
    add_default_cleaner(self, content);

    // Content without cleaners yields a fresh empty dict, which is not stored back.
    py::object cleaners = get_or(content, "cleaners", py::dict());
    for (auto pair : items_of(cleaners)) {
        py::tuple ce = py::reinterpret_borrow<py::tuple>(pair);
        resolve_cleaner(self, t, ce[0], ce[1]);
    }
    // A second pass, because filtering group members needs every cleaner's direct claims first.
    for (auto pair : items_of(cleaners)) assign_cleaner_groups(t, py::reinterpret_borrow<py::tuple>(pair)[1]);

    py::set cleaned(t.cleaned);
    py::object warn = kModule.global("warnings").attr("warn");
    // Reported through warnings.warn rather than the logger; iterating devices gives the device
    // names.
    for (auto name : get_or(content, "devices", py::dict())) {
        if (!cleaned.contains(name)) warn(str_format("Device '{}' is missing a cleaner definition", name));
    }
    return content;
}

// Calls through the attribute, so a subclass's process_groups is the one that runs.
py::object base_post_process(py::object self, py::object content) { return self.attr("process_groups")(content); }

// The listed error types are treated as no bringup class and are only logged at debug level. Any
// other error propagates, including an AttributeError from a class missing in its module.
bool is_unresolvable_bringup(const py::error_already_set& e) {
    return matches_any(e, {PyExc_NameError, PyExc_KeyError, PyExc_TypeError, PyExc_IndexError});
}

py::object purvane_post_process(py::object self, py::object content) {
    // Base processing (groups and cleaners) runs first, through super on the registered purvane
    // class.
    content = super_(purvane_loader_cls(), self).attr("post_process_content")(content);
    try {
        py::object section = get_item(content, "bringup");
        py::list names(section.attr("keys")());
        // Raised outright rather than asserted: running with -O must not
        // silently pick one of several orchestrators.
        if (names.size() > 1)
            raise(PyExc_AssertionError, "Multiple bringup definitions found, at most one is allowed.");
        // An empty bringup section raises IndexError here, which is caught below and treated as no
        // bringup.
        py::object name = get_item(names, py::int_(0));
        py::object entry = get_item(section, name);
        py::object module = get_item(entry, "module");
        // The class is looked up in the module under the bringup key; the module key is removed
        // only after this succeeds.
        set_item(entry, "class", py::getattr(module, name));
        del_item(entry, "module");
        // Set only on success; when an error is caught, the attribute keeps its previous value.
        self.attr("bringup_class_name") = name;
    } catch (py::error_already_set& e) {
        if (!is_unresolvable_bringup(e)) throw;
        kModule.log("debug", "Did not find bringup class defined in clean configuration.");
    }
    return content;
}

}  // namespace

// The purvane class's post_process_content overrides this one and calls it through super.
void register_groups(py::module_& /*m*/, ClassBuilder& base, ClassBuilder& purvane) {
    base.def("post_process_content", &base_post_process, py::arg("content"),
             " Post-process loaded clean content: expand groups and cleaners. ");
    base.def("process_groups", &process_groups, py::arg("content"),
             "process groups\n\n"
             "All group definitions and uses of groups are expanded into devices, and\n"
             "the platform definitions of groups and cleaners are expanded into devices.\n"
             "The returned content no longer holds any groups or platforms keys.");
    purvane.def("post_process_content", &purvane_post_process, py::arg("content"),
                " Derive bringup object and store in cfg. ");
}

}  // namespace bremlo::loader_core
