// Construction of both loaders, the default cleaner class and device names.
#include <optional>

#include "loader_core.hpp"

namespace bremlo::loader_core {
namespace {

using namespace pybind11::literals;

// Falsy schema or preprocessor arguments fall back to the production clean schema and the
// instance's pre_process_content. The parent constructor then gets a markup processor built from
// the testbed and the instance's post_process_content, before the loader's own attributes are set.
void base_init(py::object self, py::object schema, py::object enable_extensions, py::object preprocessor,
               py::object testbed, py::object invoke_clean, py::object default_cleaner_cls,
               py::object logical_testbed_file) {
    py::object used_schema = truthy(schema) ? schema : kModule.global("production_clean_schema");
    py::object pre = truthy(preprocessor) ? preprocessor : self.attr("pre_process_content");
    py::object markup = kModule.global("PurvaneMarkupProcessor")("testbed"_a = testbed);
    super_(base_loader_cls(), self)
        .attr("__init__")(used_schema, "enable_extensions"_a = enable_extensions, "preprocessor"_a = pre,
                          "markupprocessor"_a = markup, "postprocessor"_a = self.attr("post_process_content"));
    self.attr("testbed") = testbed;
    self.attr("logical_testbed_file") = logical_testbed_file;
    self.attr("invoke_clean") = invoke_clean;
    // Assigning the property runs set_default_cleaner_cls. A value that is not a class therefore
    // fails construction with TypeError, and None is stored as the empty cache.
    self.attr("default_cleaner_cls") = default_cleaner_cls;
    // The alias map is computed once, here, from the testbed given to the constructor.
    self.attr("_testbed_device_alias_to_name") =
        kModule.global("get_testbed_device_alias_to_name")("testbed"_a = self.attr("testbed"));
    self.attr("device_name_to_group") = py::none();
}

// The schema is fixed for this loader, so a schema passed by keyword or any positional argument
// raises TypeError. All other keywords go unchanged to the parent constructor.
void purvane_init(py::object self, py::args args, py::kwargs kwargs) {
    // The schema is fixed for this loader; it is also the base constructor's
    // first positional parameter, so positional arguments would collide.
    if (kwargs.contains("schema"))
        raise(PyExc_TypeError, "__init__() got multiple values for keyword argument 'schema'");
    if (!args.empty()) raise(PyExc_TypeError, "__init__() got multiple values for argument 'schema'");
    py::dict kw(kwargs);
    kw["schema"] = kModule.global("production_clean_schema");
    // The parent receives the schema only as a keyword, so each of its other parameters keeps its
    // default unless the caller names it.
    super_(purvane_loader_cls(), self).attr("__init__")(**kw);
    self.attr("bringup_class_name") = py::none();
}

// The first entry point that loads, else the device library's cleaner.
py::object lookup_default_cleaner(py::object self) {
    py::object key = kModule.global("DEFAULT_PURVANE_CLEANER_CLS_ENTRYPOINT_KEY");
    py::object entry_points =
        kModule.global("iter_entry_points")("group"_a = kModule.global("DEFAULT_PURVANE_ENTRYPOINT"));
    for (auto ep : entry_points) {
        py::object name = ep.attr("name");
        // Only one entry point name is accepted in the group. Any other name raises ValueError at
        // once, even when a later entry point would have loaded.
        if (name.not_equal(key)) {
            raise_text(PyExc_ValueError, str_format("Unknown {} entrypoint: {}", kModule.global("__name__"), name));
        }
        py::object module_name = ep.attr("module_name");
        kModule.log("debug", str_format("Loading default {} from {}", name, module_name));
        // A load that fails becomes an ImportWarning carrying the exception text, and the loop
        // moves on to the next entry point.
        std::optional<py::object> loaded = guard_ordinary(
            [&]() -> std::optional<py::object> { return ep.attr("load")(); },
            [&](py::object exc) -> std::optional<py::object> {
                kModule.global("warnings")
                    .attr("warn")(
                        "message"_a = str_format("Could not load {} from {}. Caught: \n{}", name, module_name, exc),
                        "category"_a = py::handle(PyExc_ImportWarning));
                return std::nullopt;
            });
        if (!loaded) continue;
        // The loaded class is cached, so later reads of the property skip the lookup.
        self.attr("_default_cleaner_cls") = *loaded;
        return *loaded;
    }
    // This is reached when the group has no entry points or none of them loaded, and the class
    // named by DEFAULT_CLEANER_CLS is imported instead.
    py::object found;
    try {
        found = kModule.global("import_from_name")(kModule.global("DEFAULT_CLEANER_CLS"));
    } catch (py::error_already_set& e) {
        // Import, attribute and OS errors return None without caching it, so each later read
        // repeats the whole lookup. Any other error propagates.
        if (matches_any(e, {PyExc_ImportError, PyExc_AttributeError, PyExc_OSError})) return py::none();
        throw;
    }
    self.attr("_default_cleaner_cls") = found;
    return found;
}

py::object get_default_cleaner_cls(py::object self) {
    py::object cached = self.attr("_default_cleaner_cls");
    // The check is for truthiness, so a cached None or any other falsy value sends the read back
    // to the lookup.
    if (truthy(cached)) return cached;
    return lookup_default_cleaner(self);
}

void set_default_cleaner_cls(py::object self, py::object value) {
    // None or any falsy value is accepted and clears the cache. A truthy value that is not a type,
    // such as a string, raises TypeError.
    if (truthy(value) && !PyType_Check(value.ptr()))
        raise_text(PyExc_TypeError, str_format("{!r}: not a class", value));
    self.attr("_default_cleaner_cls") = value;
}

py::object get_actual_device_name(py::object self, py::object device_name) {
    py::object testbed = self.attr("testbed");
    if (!truthy(testbed)) return device_name;
    try {
        // Looks device_name up in the testbed's devices and returns that device's name attribute.
        return get_item(testbed.attr("devices"), device_name).attr("name");
    } catch (py::error_already_set& e) {
        // A missing devices attribute, an unknown key or a devices object that cannot be
        // subscripted all return the name as given. Other errors propagate.
        if (matches_any(e, {PyExc_AttributeError, PyExc_KeyError, PyExc_TypeError})) return device_name;
        throw;
    }
}

}  // namespace

// Attaches the base constructor, the property and the name lookup to one builder and the
// fixed-schema constructor to the other. The module argument is unused.
void register_construction(py::module_& /*m*/, ClassBuilder& base, ClassBuilder& purvane) {
    // Python callers see these defaults: enable_extensions and invoke_clean default to true, and
    // every other parameter defaults to None.
    base.def("__init__", &base_init, py::arg("schema") = py::none(), py::arg("enable_extensions") = true,
             py::arg("preprocessor") = py::none(), py::arg("testbed") = py::none(), py::arg("invoke_clean") = true,
             py::arg("default_cleaner_cls") = py::none(), py::arg("logical_testbed_file") = py::none(),
             " Clean-file loader.\n\n"
             "  default_cleaner_cls: the default cleaner class to use when the loaded\n"
             "  content has no cleaners block.  Default None, which causes a default\n"
             "  cleaner class to be used. ");

    base.def_property("default_cleaner_cls", &get_default_cleaner_cls, &set_default_cleaner_cls,
                      "default_cleaner_cls property\n\n"
                      "Returns the currently known default cleaner class.  When none is known\n"
                      "yet, tries the entry point; falls back to the device library's cleaner,\n"
                      "and returns None when that cannot be loaded.",
                      "default_cleaner_cls property setter");

    base.def("_get_actual_device_name", &get_actual_device_name, py::arg("device_name"),
             " If a testbed is available, get the actual name.\n\n"
             "  The name or alias is looked up in the testbed when one is given,\n"
             "  and returned unchanged otherwise. ");

    // Registered with only args and kwargs, so its signature lists no parameters. The keywords it
    // accepts are those of the parent constructor.
    purvane.def("__init__", &purvane_init, "Build the loader with the production clean schema.");
}

}  // namespace bremlo::loader_core
