// Keeping the post-back and viewer tokens out of logs and records.
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attrs.hpp"
#include "purvane_main.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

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

// The compiled class when libyaml is there and fit for the text.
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

// Text in an encoding that does not keep ASCII as it is (a UTF-16/32
// byte-order mark): its values cannot be told apart byte by byte.
bool wide_encoding(std::string_view bytes) {
    return bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") ||
           bytes.starts_with(std::string_view("\x00\x00\xfe\xff", 4));
}

// A copy that cannot be parsed: every value masked, keys, comments and
// layout kept, so that the user can still find what is wrong.  Text whose
// values cannot be found is left out, with a line that says why.
py::bytes unparsable_copy(std::string_view bytes, py::handle origin, py::handle error) {
    if (!wide_encoding(bytes)) return mask_bytes(py::bytes(mask_all_values(bytes)));
    py::object reason = py::str(error).attr("split")("\n", 1)[py::int_(0)];
    py::str line = str_format("# The copy of {} is left out: it could not be parsed ({}), and it may hold secrets.\n",
                              origin, reason);
    return mask_bytes(line.attr("encode")("utf-8", "backslashreplace"));
}

// `value`, a masked copy (mappings, lists and scalars), with each scalar
// that is no text and whose YAML form shows a secret (a number, date or
// boolean equal to a secret value) made the mask's text: masked where it
// stands in the dumped text, such a form would leave a bare `***`, which
// YAML reads as an alias.  What is shared stays shared.
py::object mask_scalar_forms(py::handle value, py::handle yaml, py::handle dumper,
                             std::unordered_map<PyObject*, py::object>& memo) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(p) || PyList_Check(p)) {
        if (auto it = memo.find(p); it != memo.end()) return it->second;
        if (PyDict_Check(p)) {
            py::dict out;
            memo.emplace(p, out);
            std::vector<py::object> keys, shown;
            bool key_masked = false;
            for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
                py::object key = py::reinterpret_borrow<py::object>(kv.first);
                py::object masked_key = mask_scalar_forms(key, yaml, dumper, memo);
                key_masked = key_masked || !masked_key.is(key);
                shown.push_back(masked_key.is(key) ? py::object() : masked_key);
                keys.push_back(std::move(key));
            }
            std::vector<py::object> names = key_masked ? distinct_keys(keys, shown) : keys;
            std::size_t at = 0;
            for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
                out[names[at++]] = mask_scalar_forms(kv.second, yaml, dumper, memo);
            }
            return out;
        }
        py::list out;
        memo.emplace(p, out);
        for (auto item : py::reinterpret_borrow<py::list>(value))
            out.append(mask_scalar_forms(item, yaml, dumper, memo));
        return out;
    }
    py::object form = yaml.attr("dump")(value, py::arg("Dumper") = dumper).attr("encode")("utf-8", "surrogateescape");
    if (mask_bytes(form).is(form)) return py::reinterpret_borrow<py::object>(value);
    return py::str(std::string(kSecretMask));
}

}  // namespace

void register_testbed_secrets(py::handle testbed) {
    if (testbed.is_none()) return;
    if (auto raw = optional_attr(testbed, "raw_config")) register_run_secrets(*raw);
}

void remask_run_files(py::object self) {
    py::object runinfo_dir = builtin("getattr")(self, "runinfo_dir", py::none());
    if (!truthy(runinfo_dir) || truthy(builtin("getattr")(self, "no_logdir", py::none()))) return;
    py::object os = import("os");
    py::object glob = import("glob");
    py::list paths;
    for (const char* pattern : {"env.txt", "testbed.static.yaml", "testbed.clean*.yaml", "clean_config.yaml"}) {
        for (py::handle path :
             glob.attr("glob")(os.attr("path").attr("join")(glob.attr("escape")(runinfo_dir), pattern))) {
            paths.append(path);
        }
    }
    for (py::handle path : paths) {
        py::bytes raw = read_file_bytes(path);
        py::bytes masked = mask_bytes(raw);
        if (masked.equal(raw)) continue;
        // A YAML file that loads is masked where a secret stands as a value
        // or in a comment, never in its layout; one that does not (the copy
        // of a file that could not be parsed) has every value masked already.
        if (truthy(py::str(path).attr("endswith")(".yaml"))) {
            if (std::optional<py::bytes> in_place = masked_in_place(raw)) {
                if (in_place->is(raw)) continue;
                masked = *in_place;
            } else if (std::optional<py::object> document = safe_loaded(raw)) {
                masked = masked_copy_bytes(InputCopy{raw, *document, py::none(), true}, path);
            }
        }
        replace_file(path, masked);
    }
}

py::object saved_form(py::handle cleaninfo) { return masked_copy(cleaninfo); }

InputCopy prepare_copy(py::bytes raw, py::handle origin) {
    InputCopy copy{raw, py::none(), py::none(), false};
    std::string_view bytes = raw;
    if (!may_hold_secret(bytes) && !have_run_secrets()) return copy;
    try {
        copy.document = parse_user_yaml(raw, origin);
        copy.parsed = true;
        register_run_secrets(copy.document);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        copy.error = e.value();
    }
    return copy;
}

// The copy of an input that could not be planned (scan_yaml_text): one
// whose bytes name no secret stays byte for byte the user's file; one with
// values to mask is written again from its content with those values
// masked (its comments and layout are not kept).  A copy that cannot
// be parsed (or written again) has every value masked: loading it fails the
// run, but the run directory is still archived and uploaded.  Run secrets
// and URL passwords are masked wherever they stand, comments included.
py::bytes masked_copy_bytes(const InputCopy& copy, py::handle origin) {
    std::string_view bytes = copy.raw;
    if (!copy.error.is_none()) return unparsable_copy(bytes, origin, copy.error);
    if (!copy.parsed) return mask_bytes(copy.raw);
    py::object yaml = import("yaml");
    bool masked = false;
    py::object clean = masked_copy(copy.document, &masked);
    if (!masked) {
        // No value shows a secret: the file as it is, but for its comments.
        if (mask_bytes(copy.raw).is(copy.raw)) return copy.raw;
        if (std::optional<py::bytes> in_place = masked_in_place(copy.raw)) return *in_place;
    }
    try {
        py::object dumper = safe_yaml_class(yaml, "CSafeDumper", "SafeDumper", !holds_folded_text(clean));
        auto dump = [&](py::handle document) {
            return py::bytes(yaml.attr("dump")(document, py::arg("Dumper") = dumper,
                                               py::arg("default_flow_style") = false, py::arg("sort_keys") = false)
                                 .attr("encode")("utf-8", "surrogateescape"));
        };
        // Its values and keys are masked by now; what the dumped text may
        // still show is a value that is no text written in a secret's form
        // (masked as the mask's text, so it still reads as YAML), or a
        // secret across the layout, which is no secret there.
        py::bytes text = dump(clean);
        if (mask_bytes(text).is(text)) return text;
        std::unordered_map<PyObject*, py::object> memo;
        return dump(mask_scalar_forms(clean, yaml, dumper, memo));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return unparsable_copy(bytes, origin, e.value());
    }
}

}  // namespace bremlo::purvane_main
