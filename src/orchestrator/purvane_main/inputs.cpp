// The testbed and clean files the user names are read and copied into the
// run directory whole, so only regular files are taken: a device file, pipe,
// socket or directory would be read without end or block the run.  A file
// given as an http(s) URL is fetched once, and both the loaders and the
// copy take that content; a file URL is read like a path.
#include <optional>

#include "attrs.hpp"
#include "deadline.hpp"
#include "paths.hpp"
#include "results.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

// What a status names, for the message; empty for a regular file.
const char* not_regular_kind(py::handle stat_mod, py::handle mode) {
    struct Kind {
        const char* test;
        const char* text;
    };
    static constexpr Kind kKinds[] = {
        {"S_ISREG", ""},
        {"S_ISDIR", "a directory"},
        {"S_ISCHR", "a character device"},
        {"S_ISBLK", "a block device"},
        {"S_ISFIFO", "a named pipe"},
        {"S_ISSOCK", "a socket"},
    };
    for (const Kind& kind : kKinds) {
        if (truthy(stat_mod.attr(kind.test)(mode))) return kind.text;
    }
    return "a special file";
}

}  // namespace

py::object option_for(py::object self, const char* dest) {
    py::object parser = builtin("getattr")(self, "local_parser", py::none());
    if (!parser.is_none()) {
        for (py::handle action : builtin("getattr")(parser, "_actions", py::list())) {
            py::object strings = action.attr("option_strings");
            if (py::str(action.attr("dest")).equal(py::str(dest)) && py::len(strings) > 0) {
                return strings[py::int_(0)];
            }
        }
    }
    return py::str(dest);
}

namespace {

bool is_http(py::handle source) {
    std::string scheme = scheme_of(source);
    return scheme == "http" || scheme == "https";
}

// The file a path or file URL names; None for an http(s) URL.
py::object local_path(py::object self, py::handle source) {
    if (is_http(source)) return py::none();
    if (scheme_of(source) == "file") {
        return import("urllib.request")
            .attr("url2pathname")(import("urllib.parse").attr("urlparse")(source).attr("path"));
    }
    return start_path(self, source);
}

// One GET, bounded in time over the whole exchange and in size.  A failure
// names the URL (its password masked), so that the user knows which input
// could not be had.
py::bytes fetch(py::handle url) {
    py::object timeout = kModule.global("INPUT_URL_TIMEOUT_SEC");
    auto limit = kModule.global("INPUT_URL_MAX_BYTES").cast<long long>();
    py::object shown = mask_text(url);
    py::object parts = import("urllib.parse").attr("urlsplit")(url);
    if (!parts.attr("username").is_none() || !parts.attr("password").is_none()) {
        // urllib takes "user:password@" for part of the host (and would
        // show the password in its error): refused before any request.
        raise_obj(
            builtin("ValueError")(str_format("{}: a user name or password in an input URL is not supported", shown)));
    }
    py::object data;
    try {
        ExchangeDeadline deadline(timeout);
        py::object response = import("urllib.request").attr("urlopen")(url, py::arg("timeout") = timeout);
        try {
            data = response.attr("read")(limit + 1);
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_from(builtin("OSError")(str_format("{}: could not be fetched ({})", shown, reason_of(e.value()))),
                   e.value());
    }
    if (py::len(data) > static_cast<std::size_t>(limit)) {
        raise_obj(builtin("ValueError")(str_format("{}: the file is larger than {} bytes", shown, limit)));
    }
    return data;
}

// Refuses `path` unless it is (or links to) a regular file.  A path that
// cannot be read at all is left to the loaders, which name what is wrong.
void require_regular(py::object self, const char* dest, py::handle source) {
    if (source.is_none() || !isinstance_of(source, builtin("str"))) return;
    py::object path = local_path(self, source);
    if (path.is_none()) return;
    py::object st;
    try {
        st = import("os").attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    const char* kind = not_regular_kind(import("stat"), st.attr("st_mode"));
    if (*kind == '\0') return;
    raise_obj(builtin("ValueError")(
        str_format("Cannot use {} {!r}: it is {}, not a regular file.", option_for(self, dest), source, kind)));
}

// A dict the run keeps in attribute `name`.
py::dict run_store(py::object self, const char* name) {
    std::optional<py::object> store = optional_attr(self, name);
    if (store && PyDict_Check(store->ptr())) return *store;
    py::dict fresh;
    py::setattr(self, name, fresh);
    return fresh;
}

// The run's store of fetched inputs, URL to bytes.
py::dict fetched_inputs(py::object self) { return run_store(self, "_fetched_inputs"); }

// The run's scans of its inputs, source to the plan of its copy, or to its
// bytes when the copy cannot be planned: the copy is made of the very
// bytes whose secrets were registered.
py::dict scanned_inputs(py::object self) { return run_store(self, "_scanned_inputs"); }

// Registers the secrets of an input's bytes and keeps the scan.
void scan_input(py::object self, py::handle source, py::bytes raw) {
    if (!may_hold_secret(py::cast<std::string_view>(raw))) return;
    py::object plan = scan_yaml_text(raw);
    scanned_inputs(self)[source] = plan.is_none() ? py::object(raw) : plan;
}

}  // namespace

py::bytes read_input(py::object self, py::handle source) {
    if (!is_http(source)) return read_file_bytes(local_path(self, source));
    py::dict store = fetched_inputs(self);
    if (!store.contains(source)) {
        store[source] = fetch(source);
        scan_input(self, source, store[source]);
    }
    return store[source];
}

namespace {

// Calls `body` with each input the user named as text: the testbed file,
// then the clean files.
template <typename Body>
void for_each_input(py::object self, Body&& body) {
    py::object testbed_file = attr_or(self, "testbed_file", py::none());
    if (PyUnicode_Check(testbed_file.ptr())) body(testbed_file);
    py::object clean_files = attr_or(self, "clean_files", py::none());
    if (!py::isinstance<py::list>(clean_files)) return;
    for (py::handle source : clean_files) {
        if (PyUnicode_Check(source.ptr())) body(source);
    }
}

}  // namespace

void name_inputs_as_given(py::object self, py::handle error) {
    for_each_input(self, [&](py::handle given) { name_as_given(error, start_path(self, given), given); });
}

void register_input_file_secrets(py::object self) {
    // A URL's content registers its secrets as it is fetched; a file that
    // cannot be read is left to the loaders, which report it.
    for_each_input(self, [&](py::handle source) {
        if (is_http(source)) return;
        guard_ordinary([&] { scan_input(self, source, read_input(self, source)); }, [](py::object) {});
    });
}

py::object take_scanned_input(py::object self, py::handle source) {
    return scanned_inputs(self).attr("pop")(source, py::none());
}

py::object loader_source(py::object self, py::handle source) {
    if (!is_http(source)) return start_path(self, source);
    py::object content = parse_user_yaml(read_input(self, source), source);
    if (content.is_none()) return py::dict();
    if (!PyDict_Check(content.ptr())) {
        raise_obj(builtin("ValueError")(str_format("{}: the YAML document is not a mapping", source)));
    }
    return content;
}

py::tuple clean_sources(py::object self) {
    py::object clean_files = self.attr("clean_files");
    py::list sources;
    if (truthy(clean_files)) {
        for (py::handle source : clean_files) {
            py::object content = loader_source(self, source);
            // Content fetched from a URL: the clean-file loader names it by
            // that URL in its messages.
            if (PyDict_Check(content.ptr())) {
                content = kModule.global("_FetchedContent")(content);
                content.attr("origin") = source;
            }
            sources.append(content);
        }
    }
    return py::tuple(sources);
}

void check_input_files(py::object self) {
    require_regular(self, "testbed_file", self.attr("testbed_file"));
    py::object clean_files = self.attr("clean_files");
    if (!py::isinstance<py::list>(clean_files)) return;
    for (py::handle path : clean_files) require_regular(self, "clean_files", path);
}

}  // namespace bremlo::purvane_main
