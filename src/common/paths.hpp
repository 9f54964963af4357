// Paths the user gives are taken from the folder where the run started:
// user code (a cleaner, an orchestrator) may change the process's current
// folder at any moment, and a relative path must still name the file the
// user meant.
#pragma once

#include <optional>
#include <string>

#include "attrs.hpp"
#include "interop.hpp"

namespace bremlo {

// The process's current folder; None when it cannot be read (it was
// removed).
inline py::object current_folder() {
    try {
        return import("os").attr("getcwd")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

// The URL scheme of a source ("http", "file"), lower case; empty for a path.
inline std::string scheme_of(py::handle source) {
    if (!PyUnicode_Check(source.ptr()) || !contains(source, "://")) return {};
    return str_of(import("urllib.parse").attr("urlsplit")(source).attr("scheme").attr("lower")());
}

// True for text that is a URL ("http://...", "file://..."): it names no
// file relative to a folder.
inline bool names_a_url(py::handle path) { return !scheme_of(path).empty(); }

// `path` taken from `folder`: a relative path is joined to it.  An absolute
// path, a URL, anything that is not a path (None, a mapping), and every path
// when the folder is not known (None) come back as they are.
inline py::object resolved_from(py::handle folder, py::handle path) {
    py::object given = py::reinterpret_borrow<py::object>(path);
    if (folder.is_none() || !truthy(path) || names_a_url(path)) return given;
    py::object os = import("os");
    py::object fspath;
    try {
        fspath = os.attr("fspath")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return given;
    }
    if (truthy(os.attr("path").attr("isabs")(fspath))) return given;
    py::object base =
        PyBytes_Check(fspath.ptr()) ? os.attr("fsencode")(folder) : py::reinterpret_borrow<py::object>(folder);
    return os.attr("path").attr("join")(base, fspath);
}

// `path` taken from the folder where the run started: `self`'s
// `_start_dir`, kept when it was made (none: the path as it is).
inline py::object start_path(py::handle self, py::handle path) {
    return resolved_from(attr_or(self, "_start_dir", py::none()), path);
}

// A failure to read the file at `read_at` (a file-system error, a YAML
// error, a message that begins with the file's path) names it as `given`,
// the path as the user wrote it.  A name that cannot be changed stays: the
// failure itself is what matters.
inline void name_as_given(py::handle error, py::handle read_at, py::handle given) {
    if (read_at.equal(given)) return;
    auto rename = [&](py::handle owner, const char* attr) {
        std::optional<py::object> value = optional_attr(owner, attr);
        if (!value || !value->equal(read_at)) return;
        guard_ordinary([&] { py::setattr(owner, attr, given); }, [](py::object) {});
    };
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) {
        rename(error, "filename");
        rename(error, "filename2");
    }
    for (const char* mark : {"problem_mark", "context_mark"}) {
        std::optional<py::object> at = optional_attr(error, mark);
        if (at && !at->is_none()) rename(*at, "name");
    }
    std::optional<py::object> args = optional_attr(error, "args");
    if (!args || !PyTuple_Check(args->ptr()) || py::len(*args) != 1) return;
    py::object text = py::reinterpret_borrow<py::tuple>(*args)[0];
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(read_at.ptr())) return;
    py::str prefix = py::str("{}:").format(read_at);
    if (!truthy(text.attr("startswith")(prefix))) return;
    py::object renamed = py::str("{}:{}").format(given, text.attr("removeprefix")(prefix));
    guard_ordinary([&] { py::setattr(error, "args", py::make_tuple(renamed)); }, [](py::object) {});
}

}  // namespace bremlo
