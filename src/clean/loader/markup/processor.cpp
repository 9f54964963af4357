#include <string>
#include <string_view>

#include "attrs.hpp"
#include "markup.hpp"

namespace bremlo::markup {

namespace {

constexpr std::string_view kTestbedPrefix = "testbed.";
constexpr std::string_view kSelfPrefix = "testbed.self.";

// The index entries joined with "." as shown in the error messages.  Entries
// may be list positions, so each one goes through str().
std::string join_index(py::handle index) {
    std::string out;
    bool first = true;
    for (py::handle entry : index) {
        if (!first) out += '.';
        out += str_of(entry);
        first = false;
    }
    return out;
}

// `text` with its characters [start, end) replaced by `with`.
py::object splice(py::handle text, py::ssize_t start, py::ssize_t end, py::handle with) {
    py::object s = py::reinterpret_borrow<py::object>(text);
    py::object slice = builtin("slice");
    py::object head = s[slice(py::none(), start)];
    py::object tail = s[slice(end, py::none())];
    return head + py::reinterpret_borrow<py::object>(with) + tail;
}

py::object markup_error(const std::string& msg) { return module_attr(kModule, "MarkupError")(msg); }

// Path of the value inside the testbed, without the "testbed." root; for
// testbed.self.X inside a device entry, devices.<key>.X.
std::string lookup_path(const std::string& path, py::handle index, const std::string& markup_text) {
    if (path.starts_with(kSelfPrefix)) {
        // The section and the device key; a string directly under the
        // section (or a bare document) has fewer entries than that.
        py::list head;
        for (py::handle entry : index) {
            if (head.size() == 2) break;
            head.append(entry);
        }
        if (head.empty() || !py::str("devices").equal(head[0])) {
            raise_obj(markup_error("Keyword 'self' can only be used within 'devices' section:\nIndex: " +
                                   join_index(index) + "\nMarkup: " + markup_text));
        }
        return join_index(head) + path.substr(std::string_view("testbed.self").size());
    }
    return path.substr(kTestbedPrefix.size());
}

py::object look_up(py::handle testbed, const std::string& path, py::handle index, const std::string& markup_text) {
    py::object utils = module_attr(kModule, "utils");
    try {
        // Credentials are read as written in the testbed file, not from the
        // device objects.
        if (path.find("credentials") != std::string::npos) {
            return utils.attr("chainget")(testbed.attr("raw_config"), path);
        }
        return utils.attr("chainattrget")(testbed, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::object cause = e.value();
        raise_from(markup_error("Caught error while processing testbed markups: \nIndex: " + join_index(index) +
                                "\nMarkup: " + markup_text + "\n"),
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
    if (inner.cast<std::string>().starts_with(kTestbedPrefix)) return text;
    return splice(text, start, end, py::str("testbed.") + inner);
}

py::object p_reference_markup(py::object cls, py::object self, py::object match, py::object data, py::object index,
                              py::object locations) {
    if (!truthy(match)) return py::none();

    py::object path_obj = match.attr("group")(2);
    const std::string path = str_of(path_obj);
    py::object testbed = self.attr("testbed");
    py::tuple whole = match.attr("span")(0);
    const auto start = whole[0].cast<py::ssize_t>();
    const auto end = whole[1].cast<py::ssize_t>();

    if (path.starts_with(kTestbedPrefix)) {
        // No testbed to resolve against: the reference is left as its bare
        // path, in place, keeping the text around it.
        if (testbed.is_none()) return splice(data, start, end, path_obj);

        if (truthy(testbed) && truthy(attr_or(testbed, "raw_config", py::none()))) {
            if (py::len(testbed.attr("devices")) == 0) return splice(data, start, end, path_obj);

            py::object markup_obj = py::reinterpret_borrow<py::object>(data)[builtin("slice")(start, end)];
            const std::string markup_text = str_of(markup_obj);
            py::object value = look_up(testbed, lookup_path(path, index, markup_text), index, markup_text);
            py::object text = reroot_nested(self, py::str(value));
            return data.attr("replace")(markup_obj, text);
        }
    }

    return super_(cls, self).attr("p_reference_markup")(py::arg("match") = match, py::arg("data") = data,
                                                        py::arg("index") = index, py::arg("locations") = locations);
}

}  // namespace

void register_processor(py::module_& m) {
    ClassBuilder c(m, "PurvaneMarkupProcessor", py::make_tuple(m.attr("TestbedMarkupProcessor")),
                   " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} ");
    // The methods hold the class itself for super(): the class lives as long
    // as the process, so the reference cycle is harmless.
    py::object cls = c.cls();

    c.def("__init__", [cls](py::object self, py::args args, py::kwargs kwargs) {
        py::object testbed = py::none();
        if (kwargs.contains("testbed")) testbed = kwargs.attr("pop")("testbed");
        super_(cls, self).attr("__init__")(*args, **kwargs);
        self.attr("testbed") = testbed;
    });

    c.def(
        "p_reference_markup",
        [cls](py::object self, py::object match, py::object data, py::object index, py::object locations) {
            return p_reference_markup(cls, self, match, data, index, locations);
        },
        py::arg("match"), py::arg("data"), py::arg("index"), py::arg("locations") = py::none());
}

}  // namespace bremlo::markup
