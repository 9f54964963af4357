// Keeping the post-back and viewer tokens out of logs and records.
#include <array>
#include <unordered_set>
#include <vector>

#include "purvane_main.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr std::array<std::string_view, 4> kSecretOptions = {
    "-result_postback_token",
    "--result-postback-token",
    "-watchdeck_callback_token",
    "--watchdeck-callback-token",
};

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

bool is_secret_option(std::string_view word) {
    for (auto option : kSecretOptions) {
        if (word == option) return true;
    }
    return false;
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    bool in_value = false;  // after a secret option, until the next option word
    for (const auto& word : argv) {
        std::string_view w(word);
        if (in_value && !looks_like_option(w)) {
            out.emplace_back(kSecretMask);
            continue;
        }
        in_value = false;
        auto eq = w.find('=');
        if (eq != std::string_view::npos && is_secret_option(w.substr(0, eq))) {
            out.emplace_back(std::string(w.substr(0, eq + 1)) + std::string(kSecretMask));
            continue;
        }
        if (is_secret_option(w)) in_value = true;
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> current_argv() {
    std::vector<std::string> argv;
    for (auto item : import("sys").attr("argv")) argv.push_back(str_of(item));
    return argv;
}

std::string program_name() {
    py::list argv = import("sys").attr("argv");
    if (argv.empty()) return {};
    std::string path = str_of(argv[0]);
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace bremlo::purvane_main

namespace bremlo::purvane_main {

namespace {

// The compiled class when libyaml is there and the text is safe for it.
py::object safe_yaml_class(py::handle yaml, const char* fast, const char* plain, bool fast_ok = true) {
    return fast_ok && has_attr(yaml, fast) ? py::object(yaml.attr(fast)) : py::object(yaml.attr(plain));
}

// Text the emitter writes double-quoted (escapes for control and non-ASCII
// characters) and may fold over lines.
bool quoted_and_folded(py::handle text) {
    PyObject* p = text.ptr();
    if (PyUnicode_GET_LENGTH(p) <= 16) return false;
    int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(p); ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || c > 0x7e) return true;
    }
    return false;
}

// The compiled emitter folds long double-quoted text at other points than
// the pure-Python one; a copy holding such text is written by the latter,
// so that it reads as it always has.  Walks each container once.
bool holds_folded_text(py::handle root) {
    std::vector<py::handle> todo{root};
    std::unordered_set<PyObject*> seen;
    while (!todo.empty()) {
        py::handle value = todo.back();
        todo.pop_back();
        PyObject* p = value.ptr();
        if (PyUnicode_Check(p)) {
            if (quoted_and_folded(value)) return true;
        } else if ((PyDict_Check(p) || PyList_Check(p)) && seen.insert(p).second) {
            if (PyDict_Check(p)) {
                for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
                    todo.push_back(kv.first);
                    todo.push_back(kv.second);
                }
            } else {
                for (auto item : py::reinterpret_borrow<py::list>(value)) todo.push_back(item);
            }
        }
    }
    return false;
}

// Opens the copy, lets `body` read or write it, and closes it.
template <typename Body>
void with_file(py::handle path, const char* mode, Body&& body) {
    py::object open = import("io").attr("open");
    py::object fh = mode[1] == 'b' ? open(path, mode) : open(path, mode, py::arg("encoding") = "utf-8");
    try {
        body(fh);
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
}

}  // namespace

// A copy whose bytes name no secret stays byte for byte the user's file;
// one that does is written again from its content with those values masked
// (its comments and layout are not kept).  A copy that cannot be parsed (or
// written again) is masked line by line instead: loading it fails the run,
// but the run directory is still archived and uploaded.
void mask_secrets_in_copy(py::handle path) {
    py::bytes raw;
    with_file(path, "rb", [&](py::object fh) { raw = fh.attr("read")(); });
    std::string bytes = raw;
    if (!may_hold_secret(bytes)) return;
    py::object yaml = import("yaml");
    bool masked = false;
    py::object text;
    try {
        py::object loader = safe_yaml_class(yaml, "CSafeLoader", "SafeLoader", !may_nest_deeply(bytes));
        py::object copy = masked_copy(yaml.attr("load")(raw, py::arg("Loader") = loader), &masked);
        if (!masked) return;
        py::object dumper = safe_yaml_class(yaml, "CSafeDumper", "SafeDumper", !holds_folded_text(copy));
        text = yaml.attr("dump")(copy, py::arg("Dumper") = dumper, py::arg("default_flow_style") = false,
                                 py::arg("sort_keys") = false);
    } catch (py::error_already_set& e) {
        py::object yaml_error = yaml.attr("YAMLError");
        if (!matches_any(e, {yaml_error, PyExc_UnicodeError, PyExc_RecursionError})) throw;
        text = py::bytes(mask_secret_lines(bytes));
    }
    with_file(path, PyBytes_Check(text.ptr()) ? "wb" : "w", [&](py::object fh) { fh.attr("write")(text); });
}

}  // namespace bremlo::purvane_main
