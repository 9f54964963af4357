// The clean-file loader: clean YAML files, the testbed and command-line
// images turned into the cleaninfo mapping.
#pragma once

#include "attrs.hpp"
#include "module_context.hpp"

namespace bremlo::loader_core {

inline constexpr ModuleContext kModule{"bremlo.clean.loader.loader_core"};

// ------------------------------------------------------------- globals --

// The loader classes as the module holds them, for super() calls.
py::object base_loader_cls();
py::object purvane_loader_cls();

// Raise exc_type(message), the message kept as Python text: names taken
// from clean files may hold undecodable bytes.
[[noreturn]] inline void raise_text(py::handle exc_type, py::handle message) { raise_obj(exc_type(message)); }

// ---------------------------------------------------------- containers --
//
// Clean content is plain dicts and lists, but hooks and callers may hand in
// other mappings; these fall back to the generic protocol (and to the
// interpreter's own errors) for anything that is not an exact dict.

py::object get_or(py::handle m, py::handle key, py::handle dflt);
inline py::object get_or(py::handle m, const char* key, py::handle dflt) { return get_or(m, py::str(key), dflt); }
inline py::object get_or_none(py::handle m, const char* key) { return get_or(m, py::str(key), py::none()); }

py::object pop_or(py::handle m, py::handle key, py::handle dflt);
inline py::object pop_or(py::handle m, const char* key, py::handle dflt) { return pop_or(m, py::str(key), dflt); }

py::object get_item(py::handle m, py::handle key);
inline py::object get_item(py::handle m, const char* key) { return get_item(m, py::str(key)); }
void set_item(py::handle m, py::handle key, py::handle value);
inline void set_item(py::handle m, const char* key, py::handle value) { set_item(m, py::str(key), value); }

// m.setdefault(key, []) and the value now stored.
py::object setdefault_list(py::handle m, const char* key);

// A snapshot list of (key, value) pairs of a mapping.
py::list items_of(py::handle m);

// collections.abc tests (Mapping / Sequence) with fast paths for builtins.
bool is_mapping(py::handle obj);
bool is_sequence(py::handle obj);

// An independent copy of image data: dicts and lists copied at every depth,
// other values shared.
py::object copy_tree(py::handle value);

// ------------------------------------------------------------- testbed --

// (name, device) pairs of the testbed's devices, in testbed order.
py::list testbed_devices(py::handle testbed);

// Names of the devices whose attribute `attr` (None when absent) equals
// `value`.
py::list devices_matching(py::handle device_pairs, const char* attr, py::handle value);

// ------------------------------------------------------------- members --

// Members of BasePurvaneFileLoader (base) and PurvaneFileLoader (purvane),
// by topic.
void register_construction(py::module_& m, ClassBuilder& base, ClassBuilder& purvane);
void register_pipeline(py::module_& m, ClassBuilder& base, ClassBuilder& purvane);
void register_groups(py::module_& m, ClassBuilder& base, ClassBuilder& purvane);
void register_images(py::module_& m, ClassBuilder& base);
void register_templates(py::module_& m, ClassBuilder& base);

// The image existence check shared by the list and role forms.
void check_images_exist(py::handle images, py::handle device_name);

}  // namespace bremlo::loader_core
