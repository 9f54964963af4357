// Attribute look-ups that tell "absent" apart from "failed".
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace bremlo {

namespace py = pybind11;

// getattr(obj, name) when obj has the attribute; nullopt when the look-up
// raises AttributeError.  Any other failure of the look-up propagates.
inline std::optional<py::object> optional_attr(py::handle obj, const char* name) {
    PyObject* result = nullptr;
    int found = PyObject_GetOptionalAttrString(obj.ptr(), name, &result);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(result);
}

// getattr(obj, name, dflt) that only treats a missing attribute as absent.
inline py::object attr_or(py::handle obj, const char* name, py::handle dflt) {
    if (auto value = optional_attr(obj, name)) return *value;
    return py::reinterpret_borrow<py::object>(dflt);
}

// hasattr(obj, name) that lets any failure other than a missing attribute
// through; pybind11's hasattr would swallow it.
inline bool has_attr(py::handle obj, const char* name) { return optional_attr(obj, name).has_value(); }

// obj[key] when the item is there; nullopt when the look-up raises KeyError.
// Any other failure of the look-up propagates.
inline std::optional<py::object> optional_item(py::handle obj, py::handle key) {
    PyObject* result = PyObject_GetItem(obj.ptr(), key.ptr());
    if (result != nullptr) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}
inline std::optional<py::object> optional_item(py::handle obj, const char* key) {
    return optional_item(obj, py::str(key));
}

// obj[k1][k2]... along a path of keys; nullopt when any step raises KeyError
// (the steps after it are not looked up).
template <typename Key, typename Next, typename... More>
std::optional<py::object> optional_item(py::handle obj, const Key& key, const Next& next, const More&... more) {
    std::optional<py::object> at = optional_item(obj, key);
    if (!at) return std::nullopt;
    return optional_item(*at, next, more...);
}

// `item in container` through the interpreter's membership test.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool contains(py::handle container, const char* item) { return contains(container, py::str(item)); }

// del mapping[key].
inline void del_item(py::handle mapping, py::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) < 0) throw py::error_already_set();
}
inline void del_item(py::handle mapping, const char* key) { del_item(mapping, py::str(key)); }

// A text value unchanged, anything else converted with str().
inline py::object text_form(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
}

// (type, value, traceback) of an exception, for logging's exc_info=.
inline py::tuple exc_info_of(py::handle exc) {
    return py::make_tuple(py::type::of(exc), exc, exc.attr("__traceback__"));
}

}  // namespace bremlo
