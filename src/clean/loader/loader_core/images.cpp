// Image checks of the load passes, base_dir expansion and the merge of
// command-line images.
#include "loader_core.hpp"

namespace bremlo::loader_core {
namespace {

using namespace pybind11::literals;

// Nothing is logged unless the loader's invoke_clean is truthy.
void warn_empty_role(py::object self, py::handle device_name, py::handle role) {
    if (truthy(self.attr("invoke_clean")))
        kModule.log("warning", str_format("No clean image provided for device {} role {}", device_name, role));
}

// A single image written as text is checked as a list of that one image.
py::object as_image_list(py::handle images) {
    // Any other value, lists included, is returned as it is, without copying.
    if (PyUnicode_Check(images.ptr())) return py::list(py::make_tuple(images));
    return py::reinterpret_borrow<py::object>(images);
}

void load_image_list(py::object /*self*/, py::object device_name, py::object device_info) {
    check_images_exist(as_image_list(get_item(device_info, "images")), device_name);
}

void load_role_based_image_list(py::object self, py::object device_name, py::object /*device_info*/,
                                py::object image_role, py::object images) {
    // An empty role only triggers a warning; the existence check still runs on it.
    if (!truthy(images)) warn_empty_role(self, device_name, image_role);
    check_images_exist(images, device_name);
}

// Each role is dispatched through the loader's attributes, so a subclass can replace either
// handler. A mapping goes to the dict handler, which threads done_loading through. A sequence goes
// to the list handler; this includes text, since str is a Sequence, and as_image_list wraps it.
py::object load_image_dict(py::object self, py::object device_name, py::object device_info, py::object done_loading) {
    py::object role_dict = self.attr("_load_role_based_image_dict");
    py::object role_list = self.attr("_load_role_based_image_list");
    for (auto pair : items_of(get_item(device_info, "images"))) {
        py::tuple rv = py::reinterpret_borrow<py::tuple>(pair);
        py::object role = rv[0], value = rv[1];
        if (is_mapping(value)) {
            done_loading = role_dict("device_name"_a = device_name, "device_info"_a = device_info,
                                     "image_role"_a = role, "images"_a = value, "done_loading"_a = done_loading);
        }
        if (is_sequence(value)) {
            role_list("device_name"_a = device_name, "device_info"_a = device_info, "image_role"_a = role,
                      "images"_a = as_image_list(value));
        }
    }
    // With the dict handler shown here, a False from any role stays False, because that handler
    // returns either the flag it received or False.
    return done_loading;
}

// Regular files of a local directory as file URLs, in listing order.
py::list list_local_dir(py::handle base_dir) {
    py::object os = kModule.global("os");
    // Only the path part of the URL is used; a plain path passes through unchanged.
    py::object path = kModule.global("urlparse")(base_dir).attr("path");
    py::object sep = os.attr("sep");
    py::object isfile = os.attr("path").attr("isfile");
    py::object urlunsplit = kModule.global("urlunsplit");
    // The separator is added only when missing, so '/imgs' and '/imgs/' both give the prefix
    // '/imgs/'.
    py::object prefix = truthy(path.attr("endswith")(sep)) ? path : path.attr("__add__")(sep);
    py::list entries;
    for (auto name : os.attr("listdir")(path)) {
        py::object joined = prefix.attr("__add__")(name);
        if (truthy(isfile(joined))) entries.append(urlunsplit(py::make_tuple("file", "", joined, "", "")));
    }
    return entries;
}

py::object list_remote_dir(py::object self, py::handle base_dir, py::handle transfer_options) {
    // Checked first because the options are unpacked as keyword arguments below, which needs a
    // mapping.
    if (!is_mapping(transfer_options)) {
        raise(PyExc_TypeError, "transfer_options must be a mapping, not " +
                                   str_of(py::type::handle_of(transfer_options).attr("__name__")));
    }
    // Copied into a plain dict for ** unpacking, whatever mapping type was given.
    py::dict options;
    for (auto pair : items_of(transfer_options)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        options[kv[0]] = kv[1];
    }
    py::object utils = kModule.global("FileUtils")("testbed"_a = self.attr("testbed"));
    return utils.attr("dir")(base_dir, **options);
}

py::object load_role_based_image_dict(py::object self, py::object device_name, py::object /*device_info*/,
                                      py::object image_role, py::object images, py::object done_loading) {
    // base_dir is popped, so the next load pass finds only the file list and takes the branch
    // below.
    py::object base_dir = pop_or(images, "base_dir", py::none());
    if (!truthy(base_dir)) {
        py::object files = get_or(images, "file", py::list());
        if (!truthy(files)) warn_empty_role(self, device_name, image_role);
        // An empty or None transfer_options value is removed from the role entirely.
        if (!truthy(get_or_none(images, "transfer_options"))) pop_or(images, "transfer_options", py::none());
        check_images_exist(files, device_name);
        return done_loading;
    }

    py::object include = get_or_none(images, "include");
    py::object exclude = get_or_none(images, "exclude");
    get_or_none(images, "cardinality");  // accepted; nothing uses it
    py::object transfer_options = get_or(images, "transfer_options", py::dict());

    // The module-level file_utils instance decides whether base_dir is local.
    py::object entries = truthy(kModule.global("file_utils").attr("is_local")(base_dir))
                             ? py::object(list_local_dir(base_dir))
                             : list_remote_dir(self, base_dir, transfer_options);

    py::object match = kModule.global("re").attr("match");
    // Without an include pattern no entry is selected; exclude only removes entries that include
    // took.
    bool use_include = truthy(include), use_exclude = truthy(exclude);
    py::list selected;
    for (auto entry : entries) {
        bool included = use_include && truthy(match(include, entry));
        bool excluded = use_exclude && truthy(match(exclude, entry));
        if (included && !excluded) selected.append(entry);
    }
    // Selected entries are appended after any files already listed, in listing order; the file key
    // is created only when something was selected.
    if (!selected.empty()) {
        if (!contains(images, py::str("file"))) set_item(images, "file", py::list());
        py::object files = get_item(images, "file");
        for (auto entry : selected) files.attr("append")(entry);
    }
    // Always False once base_dir was present, even when nothing was selected, so another pass runs
    // to check the expanded files.
    return py::bool_(false);
}

py::object get_merged_images(py::object yaml_images, py::object cli_images) {
    // PyDict_Check also accepts dict subclasses; the YAML dict is updated in place and then
    // returned.
    if (PyDict_Check(yaml_images.ptr()) && PyDict_Check(cli_images.ptr())) {
        kModule.global("recursive_update")(yaml_images, cli_images, "list_extend"_a = false);
        return yaml_images;
    }
    // In every other case, including a missing YAML value, the command-line value replaces it.
    return cli_images;
}

// The testbed that gives devices their OS and platform for the image levels.
py::object level_testbed(py::object self) {
    py::object testbed = self.attr("testbed");
    // Falls back to the logical testbed file loaded into a NestedAttrDict, and then to an empty
    // dict, which turns off the OS and platform levels.
    if (truthy(testbed)) return testbed;
    py::object logical = self.attr("logical_testbed_file");
    if (truthy(logical)) return kModule.global("NestedAttrDict")(kModule.global("YamlLoader")().attr("load")(logical));
    return py::dict();
}

py::object level_map(py::handle image_set, const char* key) {
    py::object value = get_or_none(image_set, key);
    // A missing or None level becomes an empty dict, so the lookups below need no checks.
    return value.is_none() ? py::object(py::dict()) : value;
}

struct ImageLevels {
    py::object os, platform, group, device;
};

void merge_device_images(py::object self, const ImageLevels& levels, py::handle level_devices, py::handle name_to_group,
                         py::handle name, py::handle info) {
    py::str images_key("images");
    // Read once: when it is a dict, each level is merged into that same object, so later levels
    // override earlier ones.
    py::object yaml_images = get_or(info, images_key, py::none());
    py::object merge = self.attr("_get_merged_images");
    // Each device takes its own copy, so that later changes to one device's
    // images never reach another device or the caller's image sets.
    auto apply = [&](py::handle level, py::handle key) {
        py::object entry = get_or(level, key, py::none());
        if (!entry.is_none()) set_item(info, images_key, merge(yaml_images, copy_tree(entry)));
    };
    // The OS and platform levels apply only to devices the level testbed holds, through the
    // device's os and platform attributes.
    if (truthy(level_devices) && contains(level_devices, name)) {
        py::object device = get_item(level_devices, name);
        if (has_attr(device, "os")) apply(levels.os, device.attr("os"));
        if (has_attr(device, "platform")) apply(levels.platform, device.attr("platform"));
    }
    // The group level is skipped while the loader has no device_name_to_group mapping.
    if (!name_to_group.is_none()) {
        py::object group = get_or(name_to_group, name, py::none());
        if (!group.is_none()) apply(levels.group, group);
    }
    // Applied last, so the device level wins over the OS, platform and group levels.
    apply(levels.device, name);
}

void preprocess_add_cli_images(py::object self, py::object content, py::object image_sets) {
    // Anything other than a list of mappings leaves the content untouched; the whole list is
    // checked before any change is made.
    if (!PyList_Check(image_sets.ptr())) return;
    for (auto image_set : image_sets) {
        if (!is_mapping(image_set)) return;
    }
    py::object testbed = level_testbed(self);
    py::object level_devices = truthy(testbed) ? attr_or(testbed, "devices", py::none()) : py::object(py::none());
    py::object alias_map = self.attr("_testbed_device_alias_to_name");
    py::object apply_map = kModule.global("yaml_apply_map_to_paths");
    for (auto image_set : image_sets) {
        ImageLevels levels{level_map(image_set, "os"), level_map(image_set, "platform"), level_map(image_set, "group"),
                           level_map(image_set, "device")};
        // Passes the device level and the alias-to-name map to yaml_apply_map_to_paths at the
        // top-level path, before device-level entries are looked up by content device names.
        apply_map(levels.device, py::list(py::make_tuple(py::list())), alias_map);
        // Read for each image set; process_groups is what stores this mapping on the loader.
        py::object name_to_group = self.attr("device_name_to_group");
        // Every content device is visited for each image set, so the sets apply in list order.
        for (auto pair : items_of(get_item(content, "devices"))) {
            py::tuple ni = py::reinterpret_borrow<py::tuple>(pair);
            merge_device_images(self, levels, level_devices, name_to_group, ni[0], ni[1]);
        }
    }
}

}  // namespace

void register_images(py::module_& /*m*/, ClassBuilder& base) {
    base.def("_load_image_list", &load_image_list, py::arg("device_name"), py::arg("device_info"),
             "Warn about local images of a list-form images value that do not exist.");
    base.def("_load_role_based_image_list", &load_role_based_image_list, py::arg("device_name"), py::arg("device_info"),
             py::arg("image_role"), py::arg("images"),
             "Warn about an empty role and about local images of the role that do not exist.");
    base.def("_load_role_based_image_dict", &load_role_based_image_dict, py::arg("device_name"), py::arg("device_info"),
             py::arg("image_role"), py::arg("images"), py::arg("done_loading"),
             "Handle one role-based image specification: expand its base_dir into its\n"
             "file list (returning False so that another load pass runs), or check its files.");
    base.def("_load_image_dict", &load_image_dict, py::arg("device_name"), py::arg("device_info"),
             py::arg("done_loading"), "Check the roles of a role-form images value; returns the done flag.");
    base.def_static("_get_merged_images", &get_merged_images, py::arg("yaml_images"), py::arg("cli_images"),
                    "Command-line images over clean-file images: two mappings merge in place,\n"
                    "otherwise the command-line value is taken.");
    base.def("_preprocess_add_cli_images", &preprocess_add_cli_images, py::arg("content"), py::arg("image_sets"),
             "Merge command-line images into the devices' images: OS, platform, group,\n"
             "then device level, the device level winning.");
}

}  // namespace bremlo::loader_core
