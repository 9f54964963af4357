/*
 * Builds the loader_core extension module in a fixed order. It binds its Python imports as module
 * globals, installs a module __getattr__ that imports pkg_resources only on first use, and sets
 * the module constants. It then creates BasePurvaneFileLoader on YamlLoader and PurvaneFileLoader
 * on that base, and registers their members by topic. The order matters: the constants need
 * FileUtils from the imports, and the base class needs YamlLoader. The groups and images code
 * looks these globals up through kModule each time it runs.
 */
#include <string>

#include "loader_core.hpp"

namespace py = pybind11;
using namespace bremlo;

namespace {

// setuptools announces its own deprecation when pkg_resources is imported;
// that notice is for packagers, not for users running a clean.
py::object quiet_import(const char* module) {
    // catch_warnings is entered by hand so that the ignore filter covers only this import.
    py::object warnings = import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object mod;
    try {
        warnings.attr("simplefilter")("ignore");
        mod = import(module);
    } catch (py::error_already_set&) {
        // Also exited on the error path, so the warning filters are restored before the import
        // error propagates.
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return mod;
}

constexpr FromImport kBeforeEntryPoints[] = {
    import_as("os"),
    import_as("re"),
    import_as("copy"),
    import_as("inspect"),
    import_as("logging"),
    import_as("warnings"),
    {"collections.abc", "Sequence", "Sequence"},
    {"collections.abc", "Mapping", "Mapping"},
    {"urllib.parse", "urlparse", "urlparse"},
    {"urllib.parse", "urlunsplit", "urlunsplit"},
};

// Each name is bound under the third field, so the YAML Loader class is known in this module as
// YamlLoader.
constexpr FromImport kAfterEntryPoints[] = {
    {"fendra.conf.base.api", "CleanAPI", "CleanAPI"},
    {"bremlo.utils.yaml", "Loader", "YamlLoader"},
    {"bremlo.utils.yaml.utils", "yaml_apply_map_to_paths", "yaml_apply_map_to_paths"},
    {"bremlo.utils.dicts", "recursive_update", "recursive_update"},
    {"bremlo.utils.dicts", "recursive_setdefault", "recursive_setdefault"},
    {"bremlo.utils.utils", "chainget", "chainget"},
    {"bremlo.utils.locations", "recursive_location_setdefault", "recursive_location_setdefault"},
    {"bremlo.utils.locations", "location_deepcopy", "location_deepcopy"},
    {"bremlo.utils.fileutils", "FileUtils", "FileUtils"},
    {"bremlo.clean.schema", "production_clean_schema", "production_clean_schema"},
    {"bremlo.topology.utils", "get_testbed_device_alias_to_name", "get_testbed_device_alias_to_name"},
    {"bremlo.datastructures", "NestedAttrDict", "NestedAttrDict"},
    {"bremlo.utils.import_utils", "import_from_name", "import_from_name"},
    {"bremlo.clean.loader.markup", "PurvaneMarkupProcessor", "PurvaneMarkupProcessor"},
};

void bind_imports(py::module_& m) {
    bind_from_imports(m, kBeforeEntryPoints);
    bind_from_imports(m, kAfterEntryPoints);
}

// pkg_resources takes tens of milliseconds to import and serves only the
// default-cleaner lookup, so iter_entry_points is bound on first read (the
// module's __getattr__); once bound it is a plain attribute to replace.
void bind_lazy_entry_points(py::module_& m) {
    // Python calls a module __getattr__ only for names it cannot find. Once the first read has
    // stored the attribute, this function is no longer reached for that name.
    m.def("__getattr__", [](py::str name) -> py::object {
        if (name.equal(py::str("iter_entry_points"))) {
            py::object value = quiet_import("pkg_resources").attr("iter_entry_points");
            import(loader_core::kModule.name()).attr("iter_entry_points") = value;
            return value;
        }
        // Any other missing name raises AttributeError with the interpreter's usual message.
        std::string text = "module '" + std::string(loader_core::kModule.name()) + "' has no attribute ";
        throw py::attribute_error(text + str_of(py::repr(name)));
    });
}

void bind_constants(py::module_& m) {
    m.attr("logger") = get_logger(loader_core::kModule.name());
    py::list all;
    all.append("PurvaneFileLoader");
    m.attr("__all__") = all;
    // A shared FileUtils instance that the base_dir expansion uses to tell local from remote
    // directories. It needs FileUtils, which bind_imports must already have bound.
    m.attr("file_utils") = m.attr("FileUtils")();
    m.attr("__purvane_infra__") = true;
    m.attr("MAX_LOAD_PASSES") = 2;
    m.attr("IGNORE_TEMPLATE") = "ignore";
    m.attr("MERGE_TEMPLATE") = "merge";
    m.attr("OVERRIDE_TEMPLATE") = "override";
    m.attr("DEFAULT_PURVANE_ENTRYPOINT") = "bremlo.purvane.defaults";
    m.attr("DEFAULT_PURVANE_CLEANER_CLS_ENTRYPOINT_KEY") = "default_cleaner_class";
    m.attr("DEFAULT_CLEANER_CLS") = "fendra.clean.DeviceClean";
}

}  // namespace

BREMLO_MODULE(loader_core, m) {
    auto init =
        begin_module(m, " Loader of clean YAML files: clean files, the testbed and command-line images to cleaninfo. ");
    bind_imports(m);
    bind_lazy_entry_points(m);
    bind_constants(m);

    // The bases are given as a tuple; the base class derives from the bound YamlLoader, and
    // PurvaneFileLoader derives from the base class.
    ClassBuilder base(m, "BasePurvaneFileLoader", py::make_tuple(m.attr("YamlLoader")),
                      " Loader of clean YAML files: groups, platforms, cleaners, images and templates. ");
    ClassBuilder purvane(m, "PurvaneFileLoader", py::make_tuple(base.cls()),
                         " Loader of YAML files with bringup and, optionally, clean content. ");
    // Members are registered topic by topic into the two builders, once both classes exist.
    loader_core::register_construction(m, base, purvane);
    loader_core::register_pipeline(m, base, purvane);
    loader_core::register_images(m, base);
    loader_core::register_templates(m, base);
    loader_core::register_groups(m, base, purvane);
}
