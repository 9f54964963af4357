/*
 * Helpers the clean loader uses to work on Python objects from C++. They read, pop and default
 * keys in mappings, list a mapping's items, test whether a value is a mapping or a sequence,
 * deep-copy nested dicts and lists, match testbed devices by attribute, and warn about local
 * images that cannot be found. An exact dict takes a direct C-API path; any other object goes
 * through its own get, pop, setdefault or items method. An error the interpreter reports is
 * rethrown as py::error_already_set.
 */
#include <cstdint>

#include "loader_core.hpp"

namespace bremlo::loader_core {

// Both classes are fetched from the module globals on every call, not cached.
py::object base_loader_cls() { return kModule.global("BasePurvaneFileLoader"); }
py::object purvane_loader_cls() { return kModule.global("PurvaneFileLoader"); }

py::object get_or(py::handle m, py::handle key, py::handle dflt) {
    // Only an exact dict takes this path, so a dict subclass keeps its own get.
    // PyDict_GetItemWithError returns a borrowed reference. A null result with no error set means
    // the key is absent, so the default is returned.
    if (PyDict_CheckExact(m.ptr())) {
        PyObject* v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return m.attr("get")(key, dflt);
}

py::object pop_or(py::handle m, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject* v = nullptr;
        // PyDict_Pop returns 1 and a new reference when the key was present, which is stolen here.
        // It returns 0 when the key is absent and -1 on error.
        int r = PyDict_Pop(m.ptr(), key.ptr(), &v);
        if (r < 0) throw py::error_already_set();
        if (r == 1) return py::reinterpret_steal<py::object>(v);
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return m.attr("pop")(key, dflt);
}

py::object get_item(py::handle m, py::handle key) {
    // PyObject_GetItem returns a new reference. A missing key raises the container's own error,
    // such as KeyError, which propagates.
    PyObject* v = PyObject_GetItem(m.ptr(), key.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle m, py::handle key, py::handle value) {
    if (PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object setdefault_list(py::handle m, const char* key) {
    if (PyDict_CheckExact(m.ptr())) {
        py::list fresh;
        // The fresh list is stored only when the key is absent. The result is borrowed from the
        // dict, whether it is the existing value or the one just inserted, so it is borrowed and
        // not stolen.
        PyObject* v = PyDict_SetDefault(m.ptr(), py::str(key).ptr(), fresh.ptr());
        if (v == nullptr) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    return m.attr("setdefault")(key, py::list());
}

py::list items_of(py::handle m) {
    if (PyDict_CheckExact(m.ptr())) {
        // The result is a list of items taken once, in both branches. Callers may therefore set or
        // delete keys of the mapping while they loop over it.
        PyObject* items = PyDict_Items(m.ptr());
        if (items == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(items);
    }
    return py::list(m.attr("items")());
}

bool is_mapping(py::handle obj) {
    PyObject* p = obj.ptr();
    if (PyDict_Check(p)) return true;
    // Common non-mapping types are rejected before the slower isinstance test against Mapping.
    // bool is covered because it is a subclass of int.
    if (p == Py_None || PyUnicode_Check(p) || PyList_Check(p) || PyTuple_Check(p) || PyLong_Check(p)) return false;
    return isinstance_of(obj, kModule.global("Mapping"));
}

bool is_sequence(py::handle obj) {
    PyObject* p = obj.ptr();
    // Text counts as a sequence here, unlike in is_mapping.
    if (PyList_Check(p) || PyTuple_Check(p) || PyUnicode_Check(p)) return true;
    if (p == Py_None || PyDict_Check(p) || PyLong_Check(p) || PyBool_Check(p)) return false;
    return isinstance_of(obj, kModule.global("Sequence"));
}

namespace {

// Leaves the interpreter's recursion guard when a copy level ends.
struct RecursionGuard {
    RecursionGuard() {
        // Each level of nesting enters the interpreter's recursion limit. Data nested too deeply
        // raises RecursionError instead of overflowing the C stack.
        if (Py_EnterRecursiveCall(" while copying image data") != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Containers already copied, by identity: image data handed in by a caller
// may share or even contain itself, and must copy like it rather than loop.
py::object copy_tree_in(py::handle value, py::dict& memo) {
    PyObject* p = value.ptr();
    // Only dicts and lists, including their subclasses, are copied, and each copy is a plain dict
    // or list. Any other value is shared with the source.
    if (!PyDict_Check(p) && !PyList_Check(p)) return py::reinterpret_borrow<py::object>(value);
    py::int_ id(reinterpret_cast<std::uintptr_t>(p));
    if (memo.contains(id)) return memo[id];
    RecursionGuard guard;
    if (PyDict_Check(p)) {
        py::dict out;
        // The copy is recorded before its contents are copied. A list that contains itself
        // therefore finds its own entry on the way down and appends the copy to itself, so the
        // copy has the same cycle.
        memo[id] = out;
        for (auto item : items_of(value)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[kv[0]] = copy_tree_in(kv[1], memo);
        }
        return out;
    }
    py::list out;
    memo[id] = out;
    py::list src = py::reinterpret_borrow<py::list>(value);
    for (size_t i = 0; i < src.size(); ++i) out.append(copy_tree_in(src[i], memo));
    return out;
}

}  // namespace

py::object copy_tree(py::handle value) {
    // Each call starts a fresh memo, so shared parts are kept shared only within one copied value.
    py::dict memo;
    return copy_tree_in(value, memo);
}

py::list testbed_devices(py::handle testbed) { return items_of(testbed.attr("devices")); }

py::list devices_matching(py::handle device_pairs, const char* attr, py::handle value) {
    py::list names;
    for (auto pair : device_pairs) {
        py::tuple nd = py::reinterpret_borrow<py::tuple>(pair);
        // A device without the attribute reads as None. It matches only when the value sought
        // equals None, using Python ==.
        py::object actual = attr_or(nd[1], attr, py::none());
        if (actual.equal(value)) names.append(nd[0]);
    }
    return names;
}

void check_images_exist(py::handle images, py::handle device_name) {
    py::object is_local = kModule.global("file_utils").attr("is_local");
    py::object isfile = kModule.global("os").attr("path").attr("isfile");
    py::str colon(":");
    for (auto image : images) {
        if (!truthy(is_local(image))) continue;
        // Images that are not local, that contain a ':' or that exist as files are skipped. Every
        // other image draws a warning and is never treated as an error.
        int has_colon = PySequence_Contains(image.ptr(), colon.ptr());
        if (has_colon < 0) throw py::error_already_set();
        if (has_colon == 1) continue;
        if (truthy(isfile(image))) continue;
        kModule.log("warning", str_format("Cannot verify existence of image '{}' for device '{}'", image, device_name));
    }
}

}  // namespace bremlo::loader_core
