// The load pipeline and the platform pre-processor.
#include <cmath>
#include <optional>

#include "attrs.hpp"
#include "loader_core.hpp"
#include "walks.hpp"

namespace bremlo::loader_core {
namespace {

using namespace pybind11::literals;

bool clean_devices_is_nested(py::object content) {
    py::object value = get_or_none(content, "clean_devices");
    if (!truthy(value)) return false;
    for (auto entry : value) {
        if (!PyList_Check(entry.ptr())) return false;
    }
    return true;
}

// Key paths, per source, at which device aliases become testbed names.
py::list alias_paths(py::object content) {
    py::list paths;
    paths.append(clean_devices_is_nested(content) ? py::list(py::make_tuple("clean_devices", py::none()))
                                                  : py::list(py::make_tuple("clean_devices")));
    paths.append(py::list(py::make_tuple("cleaners", py::none(), "devices")));
    paths.append(py::list(py::make_tuple("groups", py::none(), "devices")));
    paths.append(py::list(py::make_tuple("devices")));
    return paths;
}

// What a clean source is called in messages: its path, the location a
// mapping says it was read from (its `origin` text: a file fetched from a
// URL), or "clean content" for any other mapping handed in.
py::object source_name(py::handle source) {
    if (PyUnicode_Check(source.ptr()) || isinstance_of(source, kModule.global("os").attr("PathLike"))) {
        return py::reinterpret_borrow<py::object>(source);
    }
    std::optional<py::object> origin = optional_attr(source, "origin");
    if (origin && PyUnicode_Check(origin->ptr())) return *origin;
    return py::str("clean content");
}

// "a list", "an int": the shape a value has, for messages.
py::str shape_of(py::handle value) {
    py::str name = py::type::handle_of(value).attr("__name__");
    std::string first = str_of(name).substr(0, 1);
    bool vowel = first.find_first_of("aeiouAEIOU") != std::string::npos;
    return str_format(vowel ? "an {}" : "a {}", name);
}

// A value of the wrong shape ends the load with the error its use would
// raise (AttributeError where a mapping is used, TypeError where a list is
// iterated), its message naming the file, the key and the shape wanted.
[[noreturn]] void wrong_shape(py::handle error_type, py::handle origin, py::str where, py::handle value,
                              const char* wanted) {
    raise_text(error_type, str_format("{}: {} is {}; expected {}", origin, where, shape_of(value), wanted));
}

// Top-level sections that map names to entries, and what each entry is.
struct NamedSection {
    const char* key;
    const char* wanted;
    const char* entry;
    const char* entry_wanted;
};

constexpr NamedSection kNamedSections[] = {
    {"devices", "a mapping of device names to their clean settings", "device",
     "a mapping of the device's clean settings"},
    {"platforms", "a mapping of platform names to their clean settings", "platform",
     "a mapping of the platform's clean settings"},
    {"cleaners", "a mapping of cleaner names to their settings", "cleaner", "a mapping of the cleaner's settings"},
};

void check_shapes(py::handle content, py::handle origin) {
    if (!is_mapping(content)) return;
    for (const auto& section : kNamedSections) {
        py::object entries = get_or_none(content, section.key);
        if (entries.is_none()) continue;
        py::str where = str_format("section '{}'", section.key);
        if (!is_mapping(entries)) wrong_shape(PyExc_AttributeError, origin, where, entries, section.wanted);
        for (auto pair : items_of(entries)) {
            py::tuple ne = py::reinterpret_borrow<py::tuple>(pair);
            if (ne[1].is_none() || is_mapping(ne[1])) continue;
            py::str entry_where = str_format("{} '{}' in section '{}'", section.entry, ne[0], section.key);
            wrong_shape(PyExc_AttributeError, origin, entry_where, ne[1], section.entry_wanted);
        }
    }
    py::object clean_devices = get_or_none(content, "clean_devices");
    if (!clean_devices.is_none() && !PyList_Check(clean_devices.ptr()) && !PyTuple_Check(clean_devices.ptr()) &&
        !PyUnicode_Check(clean_devices.ptr())) {
        wrong_shape(PyExc_TypeError, origin, py::str("section 'clean_devices'"), clean_devices,
                    "a list of device names (or of lists of them)");
    }
}

// ---------------------------------------------------------- key typos --
//
// A mistyped key is not an error (the format lets other keys pass through),
// but it changes the run in silence: `cleaner:` leaves every device to the
// default cleaner, `device:` in a group leaves the group without members.
// Each such key draws one warning, naming the file and the key it is likely
// meant to be.  Only where the format takes no keys of the user's own: the
// top level, and the member lists of a group that has none.

constexpr std::initializer_list<const char*> kTopLevelKeys = {"bringup", "clean_devices", "cleaners",
                                                              "devices", "groups",        "platforms"};
constexpr std::initializer_list<const char*> kGroupMemberKeys = {"devices", "platforms", "os"};

// The known key closest to `key` (case aside), or None when none is close
// enough (`cutoff`, as difflib scores likeness).
py::object closest_key(py::handle key, std::initializer_list<const char*> known, double cutoff) {
    py::object lowered = py::str(key).attr("lower")();
    py::list matches = import("difflib").attr("get_close_matches")(lowered, text_list(known), 1, cutoff);
    return matches.empty() ? py::object(py::none()) : py::object(matches[0]);
}

py::list mistyped_keys(py::handle content, py::handle origin) {
    py::list told;
    if (!is_mapping(content)) return told;
    py::set top(text_list(kTopLevelKeys));
    for (auto pair : items_of(content)) {
        py::handle key = py::reinterpret_borrow<py::tuple>(pair)[0];
        if (PyUnicode_Check(key.ptr()) && top.contains(key)) continue;
        py::object close = closest_key(key, kTopLevelKeys, 0.6);
        told.append(close.is_none()
                        ? str_format("{}: unknown key '{}' is not read; the keys of a clean file are {}", origin, key,
                                     py::str(", ").attr("join")(text_list(kTopLevelKeys)))
                        : str_format("{}: unknown key '{}' is not read; did you mean '{}'?", origin, key, close));
    }
    py::object groups = get_or_none(content, "groups");
    if (!is_mapping(groups)) return told;
    for (auto pair : items_of(groups)) {
        py::tuple ng = py::reinterpret_borrow<py::tuple>(pair);
        if (!is_mapping(ng[1])) continue;
        bool has_members = false;
        for (const char* member : kGroupMemberKeys) has_members = has_members || contains(ng[1], member);
        if (has_members) continue;
        for (auto entry : items_of(ng[1])) {
            py::handle key = py::reinterpret_borrow<py::tuple>(entry)[0];
            py::object close = closest_key(key, kGroupMemberKeys, 0.75);
            if (close.is_none()) continue;
            told.append(
                str_format("{}: group '{}' has no devices, platforms or os, and its key '{}' is taken as a "
                           "setting of its members; did you mean '{}'?",
                           origin, ng[0], key, close));
        }
    }
    return told;
}

// Warns of the mistyped keys of one source, unless the loader was asked not
// to (a run reloading files it has already been warned about).
void warn_mistyped_keys(py::handle self, py::handle source, py::handle content) {
    if (!truthy(attr_or(self, "_warn_unknown_keys", py::bool_(true)))) return;
    for (auto message : mistyped_keys(content, source_name(source))) kModule.log("warning", message);
}

// A clean file that contains itself or whose aliases expand without bound is
// refused before the merge and the markup walk meet it; one whose sections
// have the wrong shape is refused naming them.
void check_source(py::handle source, py::handle content) {
    py::object origin = source_name(source);
    check_document(content, origin);
    check_shapes(content, origin);
}

// A `devices:` section written with no entries (each one commented out)
// reads as null; it is an empty section, as an absent one is, so that it
// neither hides another file's devices in the merge nor stops the hooks.
void empty_null_devices(py::handle content) {
    if (is_mapping(content) && contains(content, "devices") && get_item(content, "devices").is_none()) {
        set_item(content, "devices", py::dict());
    }
}

// A device written in one file both by its name and by its alias: once the
// alias is replaced the two keys meet, and one entry would silently replace
// the other.  Its entries merge instead, as two files' entries do (the later
// one wins where both set a key), and the user is told both spellings.
void merge_device_spellings(py::handle source, py::handle content, py::handle aliases) {
    if (!is_mapping(content) || !truthy(aliases)) return;
    py::object devices = get_or_none(content, "devices");
    if (!is_mapping(devices)) return;
    py::dict written;  // device name -> the key first written for it
    for (auto pair : items_of(devices)) {
        py::tuple ne = py::reinterpret_borrow<py::tuple>(pair);
        py::object name = contains(aliases, ne[0]) ? get_item(aliases, ne[0]) : py::object(ne[0]);
        if (!written.contains(name)) {
            written[name] = ne[0];
            continue;
        }
        py::object first = written[name];
        kModule.log("warning", str_format("{}: device '{}' is written both as '{}' and as '{}'; their entries are "
                                          "merged, the later one winning where both set a key",
                                          source_name(source), name, first, ne[0]));
        py::object merged = copy_tree(get_item(devices, first));
        if (merged.is_none()) merged = py::dict();
        if (!ne[1].is_none()) kModule.global("recursive_update")(merged, copy_tree(ne[1]));
        set_item(devices, first, merged);
        devices.attr("__delitem__")(ne[0]);
    }
}

py::object yaml_base_load(py::object self, py::tuple contents, py::object locations) {
    py::object load = super_(base_loader_cls(), self).attr("load");
    return load(*contents, "locations"_a = locations);
}

void apply_template_action(py::object self, py::object content, py::object action) {
    if (truthy(action) && action.equal(kModule.global("IGNORE_TEMPLATE"))) {
        kModule.log("debug", "Ignoring the template as defined by user.");
    } else if (action.equal(kModule.global("OVERRIDE_TEMPLATE")) || action.equal(kModule.global("MERGE_TEMPLATE"))) {
        self.attr("_update_device_cleaning_info_using_template")(content, action);
    } else {
        kModule.log("debug", str_format("{} is not a valid action for templates!", action));
    }
}

// Image checks of one pass; returns the pass's done flag.
py::object check_device_images(py::object self, py::object content, py::object done_loading) {
    py::str images_key("images");
    bool invoke_clean = truthy(self.attr("invoke_clean"));
    for (auto pair : items_of(get_item(content, "devices"))) {
        py::tuple nd = py::reinterpret_borrow<py::tuple>(pair);
        py::object name = nd[0], info = nd[1];
        if (!truthy(get_or(info, images_key, py::none()))) {
            set_item(info, images_key, py::list());
            if (invoke_clean) kModule.log("warning", str_format("No clean image provided for device {}", name));
        }
        py::object images = get_item(info, images_key);
        if (is_sequence(images)) self.attr("_load_image_list")("device_name"_a = name, "device_info"_a = info);
        if (is_mapping(images)) {
            done_loading = self.attr("_load_image_dict")("device_name"_a = name, "device_info"_a = info,
                                                         "done_loading"_a = done_loading);
        }
    }
    return done_loading;
}

// A cleaner reads `images` of every device it cleans, also of one that no
// entry under `devices` names: such a device gets an entry of its own,
// with no images.  Added once the image checks are done, so that it draws
// no warning of a missing image.
void add_entries_of_cleaned_devices(py::object content) {
    py::object devices = get_item(content, "devices");
    for (auto pair : items_of(get_item(content, "cleaners"))) {
        py::object names = get_or_none(py::reinterpret_borrow<py::tuple>(pair)[1], "devices");
        if (!truthy(names)) continue;
        for (auto name : names) {
            if (contains(devices, name)) continue;
            py::dict entry;
            entry["images"] = py::list();
            set_item(devices, name, entry);
        }
    }
}

void check_cleaners_have_devices(py::object content) {
    for (auto pair : items_of(get_item(content, "cleaners"))) {
        py::tuple cd = py::reinterpret_borrow<py::tuple>(pair);
        if (!truthy(get_or_none(cd[1], "devices")))
            raise_text(PyExc_ValueError, str_format("No devices are being cleaned by '{}'", cd[0]));
    }
}

// Whether a cleaner's time-out is a number of seconds the engine can count:
// a flag, text (YAML reads "5" and 1e+300 as text), NaN, an endless or
// non-positive number and one beyond any clock are not.
bool is_seconds(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return false;
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer too large for any clock
        return false;
    }
    return std::isfinite(seconds) && seconds > 0;
}

// A time-out that is not a number of seconds is refused as the clean files
// load, naming the cleaner, rather than when its device's worker starts.
// One given with no value leaves the engine's own.
void check_cleaner_timeouts(py::object content) {
    for (auto pair : items_of(get_item(content, "cleaners"))) {
        py::tuple cd = py::reinterpret_borrow<py::tuple>(pair);
        if (!is_mapping(cd[1])) continue;
        py::object timeout = get_or_none(cd[1], "timeout");
        if (timeout.is_none() || is_seconds(timeout)) continue;
        raise_text(PyExc_ValueError,
                   str_format("Cleaner '{}' has a 'timeout' of {!r}: it must be a positive number of seconds", cd[0],
                              timeout));
    }
}

// The module that defines a cleaner's class, as text, for the next pass.
py::object defining_module(py::handle cls) {
    if (PyUnicode_Check(cls.ptr())) return py::str(cls).attr("rpartition")(".")[py::int_(0)];
    return cls.attr("__module__");
}

void refill_cleaner_modules(py::object content) {
    py::dict modules;
    for (auto pair : items_of(get_item(content, "cleaners"))) {
        py::tuple cd = py::reinterpret_borrow<py::tuple>(pair);
        py::dict entry;
        entry["module"] = defining_module(get_item(cd[1], "class"));
        modules[cd[0]] = entry;
    }
    py::dict update;
    update["cleaners"] = modules;
    kModule.global("recursive_update")(content, update);
}

py::object base_load(py::object self, py::args clean_files, py::kwargs kwargs) {
    py::object image_sets = kwargs.contains("image_sets") ? py::object(kwargs["image_sets"]) : py::object(py::none());
    py::object locations = kwargs.contains("locations") ? py::object(kwargs["locations"]) : py::object(py::none());
    if (!truthy(image_sets)) image_sets = py::list();
    py::object action =
        kwargs.contains("clean_template_action") ? py::object(kwargs["clean_template_action"]) : py::object(py::none());
    py::dict default_content;
    default_content["cleaners"] = py::dict();
    default_content["devices"] = py::dict();

    py::list contents;
    contents.append(default_content);
    py::object apply_map = kModule.global("yaml_apply_map_to_paths");
    for (auto source : clean_files) {
        py::object content = self.attr("load_arbitrary")(source);
        check_source(source, content);
        warn_mistyped_keys(self, source, content);
        empty_null_devices(content);
        register_run_secrets(content);
        py::object aliases = self.attr("_testbed_device_alias_to_name");
        merge_device_spellings(source, content, aliases);
        apply_map(content, alias_paths(content), aliases);
        contents.append(content);
    }
    py::object content = yaml_base_load(self, py::tuple(contents), locations);

    apply_template_action(self, content, action);
    self.attr("_preprocess_add_cli_images")(content, image_sets);

    py::object done_loading = py::bool_(true);
    long passes = kModule.global("MAX_LOAD_PASSES").cast<long>();
    for (long load_pass = 0; load_pass < passes; ++load_pass) {
        if (load_pass > 0) content = yaml_base_load(self, py::make_tuple(content), locations);
        done_loading = check_device_images(self, content, done_loading);
        check_cleaners_have_devices(content);
        if (truthy(done_loading)) break;
        refill_cleaner_modules(content);
    }
    check_cleaner_timeouts(content);
    add_entries_of_cleaned_devices(content);
    return content;
}

py::object purvane_load(py::object self, py::args clean_files, py::kwargs kwargs) {
    py::dict default_content;
    default_content["bringup"] = py::dict();
    py::list sources;
    sources.append(default_content);
    for (auto source : clean_files) sources.append(source);
    return super_(purvane_loader_cls(), self).attr("load")(*py::tuple(sources), **kwargs);
}

// A device that a platform fills: its entry with the platform's keys added.
void fill_from_platform(py::object self, py::object devices, py::object name, py::object config, py::object locations,
                        py::object platform_locations, py::object platform) {
    (void)self;
    if (!contains(devices, name)) {
        set_item(devices, name, kModule.global("copy").attr("deepcopy")(config));
        if (!locations.is_none()) {
            set_item(get_item(locations, "devices"), name,
                     kModule.global("location_deepcopy")(get_item(platform_locations, platform)));
        }
        return;
    }
    py::object entry = get_item(devices, name);
    // A device named without configuration takes the platform's as its own.
    if (entry.is_none()) entry = py::dict();
    if (locations.is_none()) {
        set_item(devices, name, kModule.global("recursive_setdefault")(entry, config));
        return;
    }
    py::object device_locations;
    try {
        device_locations = kModule.global("chainget")(locations, py::list(py::make_tuple("devices", name)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        device_locations = py::dict();
    }
    py::object source_locations = get_or(platform_locations, platform, py::dict());
    set_item(devices, name,
             kModule.global("recursive_location_setdefault")(entry, config, device_locations, source_locations));
}

py::object pre_process_content(py::object self, py::object content, py::object locations) {
    empty_null_devices(content);
    py::object platforms = pop_or(content, "platforms", py::dict());
    py::object platform_locations = py::dict();
    if (!locations.is_none()) platform_locations = pop_or(locations, "platforms", py::dict());

    py::object testbed = self.attr("testbed");
    if (truthy(platforms) && truthy(testbed)) {
        py::list device_pairs = testbed_devices(testbed);
        py::object devices = get_item(content, "devices");
        for (auto pair : items_of(platforms)) {
            py::tuple pc = py::reinterpret_borrow<py::tuple>(pair);
            py::list matching = devices_matching(device_pairs, "platform", pc[0]);
            for (auto name : matching) {
                fill_from_platform(self, devices, py::reinterpret_borrow<py::object>(name), pc[1], locations,
                                   platform_locations, pc[0]);
            }
            if (matching.empty())
                kModule.log("warning", str_format("Platform {} not found in any testbed device.  Ignoring...", pc[0]));
        }
    }

    py::object devices = get_or(content, "devices", py::dict());
    for (auto pair : items_of(devices)) {
        py::tuple nd = py::reinterpret_borrow<py::tuple>(pair);
        if (nd[1].is_none()) set_item(devices, nd[0], py::dict());
    }
    return content;
}

}  // namespace

void register_pipeline(py::module_& /*m*/, ClassBuilder& base, ClassBuilder& purvane) {
    base.def_static("_clean_devices_is_nested", &clean_devices_is_nested, py::arg("content"),
                    "True when clean_devices is a list of batches (every entry a list).");
    base.def("pre_process_content", &pre_process_content, py::arg("content"), py::arg("locations") = py::none(),
             " Expand the top-level platforms section into the matching testbed\n"
             "  devices (a device's own keys win) and turn null device entries into\n"
             "  empty mappings. ");
    base.def("load", &base_load,
             " Load clean files (paths, URLs or mappings) into cleaninfo.\n\n"
             "  Keywords: image_sets (command-line images), locations, and\n"
             "  clean_template_action (ignore, merge or override). ");
    purvane.def("load", &purvane_load, " Load clean files with an empty bringup section as default. ");
}

}  // namespace bremlo::loader_core
