#include "attrs.hpp"
#include "markup.hpp"

namespace bremlo::markup {

namespace {

constexpr const char* kTestbedPrefix = "testbed.";
constexpr const char* kSelfPrefix = "testbed.self.";
constexpr const char* kSelfRoot = "testbed.self";

// Paths, index entries and markup texts stay Python text throughout: clean
// files may hold undecodable bytes (surrogate escapes) anywhere.

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// text[from:] for a prefix of known length.
py::object tail_after(py::handle text, const char* prefix) {
    return py::reinterpret_borrow<py::object>(text)[builtin("slice")(py::len(py::str(prefix)), py::none())];
}

// The index entries joined with "." as shown in the error messages.  Entries
// may be list positions, so each one goes through str().
py::str join_index(py::handle index) {
    py::list parts;
    for (py::handle entry : index) parts.append(py::str(entry));
    return py::str(".").attr("join")(parts);
}

// `text` with its characters [start, end) replaced by `with`.
py::object splice(py::handle text, py::ssize_t start, py::ssize_t end, py::handle with) {
    py::object s = py::reinterpret_borrow<py::object>(text);
    py::object slice = builtin("slice");
    py::object head = s[slice(py::none(), start)];
    py::object tail = s[slice(end, py::none())];
    return head + py::reinterpret_borrow<py::object>(with) + tail;
}

py::object markup_error(py::handle msg) { return kModule.global("MarkupError")(msg); }

// Path of the value inside the testbed, without the "testbed." root; for
// testbed.self.X inside a device entry, devices.<key>.X.
py::object lookup_path(py::handle path, py::handle index, py::handle markup_text) {
    if (starts_with(path, kSelfPrefix)) {
        // The section and the device key; a string directly under the
        // section (or a bare document) has fewer entries than that.
        py::list head;
        for (py::handle entry : index) {
            if (head.size() == 2) break;
            head.append(entry);
        }
        if (head.empty() || !py::str("devices").equal(head[0])) {
            raise_obj(markup_error(py::str("Keyword 'self' can only be used within 'devices' section:\nIndex: ") +
                                   join_index(index) + py::str("\nMarkup: ") + markup_text));
        }
        return join_index(head) + tail_after(path, kSelfRoot);
    }
    return tail_after(path, kTestbedPrefix);
}

py::object look_up(py::handle testbed, py::handle path, py::handle index, py::handle markup_text) {
    py::object utils = kModule.global("utils");
    try {
        // Credentials are read as written in the testbed file, not from the
        // device objects.
        if (contains(path, "credentials")) {
            return utils.attr("chainget")(testbed.attr("raw_config"), path);
        }
        return utils.attr("chainattrget")(testbed, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::object cause = e.value();
        raise_from(markup_error(py::str("Caught error while processing testbed markups: \nIndex: ") +
                                join_index(index) + py::str("\nMarkup: ") + markup_text + py::str("\n")),
                   cause);
    }
}

// A testbed value may itself refer into the testbed (%{devices.R2.name});
// re-root that reference so it reads like the clean file's own references.
py::object reroot_nested(py::handle self, py::object text) {
    py::object nested = self.attr("match_reference_markup")(text);
    if (!truthy(nested)) return text;
    py::tuple span = nested.attr("span")(2);
    auto start = span[0].cast<py::ssize_t>();
    auto end = span[1].cast<py::ssize_t>();
    py::object inner = text[builtin("slice")(start, end)];
    if (starts_with(inner, kTestbedPrefix)) return text;
    return splice(text, start, end, py::str(kTestbedPrefix) + inner);
}

py::object p_reference_markup(py::object cls, py::object self, py::object match, py::object data, py::object index,
                              py::object locations) {
    if (!truthy(match)) return py::none();

    py::object path_obj = match.attr("group")(2);
    const py::str path(path_obj);
    py::object testbed = self.attr("testbed");
    py::tuple whole = match.attr("span")(0);
    const auto start = whole[0].cast<py::ssize_t>();
    const auto end = whole[1].cast<py::ssize_t>();

    if (starts_with(path, kTestbedPrefix)) {
        // No testbed to resolve against: the reference is left as its bare
        // path, in place, keeping the text around it.
        if (testbed.is_none()) return splice(data, start, end, path_obj);

        if (truthy(testbed) && truthy(attr_or(testbed, "raw_config", py::none()))) {
            if (py::len(testbed.attr("devices")) == 0) return splice(data, start, end, path_obj);

            py::object markup_obj = py::reinterpret_borrow<py::object>(data)[builtin("slice")(start, end)];
            const py::str markup_text(markup_obj);
            py::object value = look_up(testbed, lookup_path(path, index, markup_text), index, markup_text);
            py::object text = reroot_nested(self, py::str(value));
            return data.attr("replace")(markup_obj, text);
        }
    }

    return super_(cls, self).attr("p_reference_markup")(py::arg("match") = match, py::arg("data") = data,
                                                        py::arg("index") = index, py::arg("locations") = locations);
}

}  // namespace

void register_processor(py::module_& /*m*/, ClassBuilder& processor) {
    // The methods hold the class itself for super(): the class lives as long
    // as the process, so the reference cycle is harmless.
    py::object cls = processor.cls();

    processor.def("__init__", [cls](py::object self, py::args args, py::kwargs kwargs) {
        py::object testbed = py::none();
        if (kwargs.contains("testbed")) testbed = kwargs.attr("pop")("testbed");
        super_(cls, self).attr("__init__")(*args, **kwargs);
        self.attr("testbed") = testbed;
    });

    processor.def(
        "p_reference_markup",
        [cls](py::object self, py::object match, py::object data, py::object index, py::object locations) {
            return p_reference_markup(cls, self, match, data, index, locations);
        },
        py::arg("match"), py::arg("data"), py::arg("index"), py::arg("locations") = py::none());
}

}  // namespace bremlo::markup
