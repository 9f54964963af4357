// Clean templates named by testbed devices, applied to the clean content.
#include <optional>

#include "loader_core.hpp"

namespace bremlo::loader_core {
namespace {

using namespace pybind11::literals;

// getattr that counts any ordinary failure as absent.
std::optional<py::object> try_attr(py::handle obj, const char* name) {
    return guard_ordinary([&]() -> std::optional<py::object> { return obj.attr(name); },
                          [](py::object) -> std::optional<py::object> { return std::nullopt; });
}

// A falsy device, or one whose clean or template attribute cannot be read, yields None. A template
// that is not a mapping raises ValueError. A template without a truthy name yields None, although
// CleanAPI is built before the name is checked.
py::object getting_template(py::object /*self*/, py::object device) {
    if (!truthy(device)) return py::none();
    std::optional<py::object> clean = try_attr(device, "clean");
    if (!clean) return py::none();
    std::optional<py::object> found = try_attr(*clean, "template");
    if (!found) return py::none();
    py::object tmpl = *found;
    if (!is_mapping(tmpl)) raise(PyExc_ValueError, "Template should be a dictionay!");
    py::object api = kModule.global("CleanAPI")(device);
    py::object name = get_or_none(tmpl, "name");
    if (!truthy(name)) return py::none();
    kModule.log("debug", str_format("Using template {!s} for cleaning device {!s}", name, device.attr("name")));
    return api.attr("render_clean_template")("template_name"_a = name);
}

// Walks each cleaner's device names and looks each one up in the testbed, so an unknown name
// raises from get_item. A device listed under two cleaners is rendered twice. The second time, its
// entry is the first result.
void update_using_template(py::object self, py::object content, py::object action) {
    bool override_ = action.equal(kModule.global("OVERRIDE_TEMPLATE"));
    // Looked up through self, so the registered method below, or an override of it, supplies each
    // rendered template.
    py::object getter = self.attr("_getting_template_and_update_template_info");
    py::str devices_key("devices"), images_key("images");
    for (auto entry : get_item(content, "cleaners").attr("values")()) {
        py::object clean_devices = get_or_none(entry, "devices");
        if (!truthy(clean_devices)) continue;
        for (auto name : clean_devices) {
            py::object device = get_item(self.attr("testbed").attr("devices"), name);
            py::object rendered = getter(device);
            if (!truthy(rendered)) continue;
            // Without a devices section, this default dict is detached from content; the check
            // further down adds a real one before the write.
            py::object section = get_or(content, devices_key, py::dict());
            py::object device_content = get_or(section, name, py::none());
            // A device named without configuration has nothing to add.
            if (device_content.is_none()) device_content = py::dict();
            py::object result = rendered;
            // With override, the rendered template becomes the entry, and the device's own images
            // are copied in only when they are truthy. With merge, the entry is whatever
            // recursive_update returns.
            if (override_) {
                py::object images = get_or(device_content, images_key, py::none());
                if (truthy(images)) set_item(rendered, images_key, images);
            } else {
                result = kModule.global("recursive_update")(rendered, device_content);
            }
            if (!contains(content, devices_key)) set_item(content, devices_key, py::dict());
            set_item(get_item(content, devices_key), name, result);
        }
    }
}

}  // namespace

// The method names registered here are the ones the load pipeline calls through self.
void register_templates(py::module_& /*m*/, ClassBuilder& base) {
    base.def("_update_device_cleaning_info_using_template", &update_using_template, py::arg("content"),
             py::arg("clean_template_action"),
             "Apply the clean templates of the cleaned testbed devices: override\n"
             "replaces a device's entry (keeping its images), merge lays the entry over\n"
             "the template.");
    base.def("_getting_template_and_update_template_info", &getting_template, py::arg("device"),
             "The device's clean configuration rendered from its clean template, or None.");
}

}  // namespace bremlo::loader_core
