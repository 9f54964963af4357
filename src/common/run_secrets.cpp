#include "run_secrets.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attrs.hpp"

namespace bremlo {

namespace {

constexpr const char* kStateKey = "bremlo.run_secrets";
constexpr const char* kMask = "***";

// "scheme://user:password@": the password part, up to the last "@" before
// the host (an unescaped "@" in a password is common).
constexpr const char* kUrlPassword = R"((?i)\b([a-z][a-z0-9+.\-]*://[^\s:/@]*:)[^\s/]*@)";
constexpr const char* kUrlReplacement = R"(\g<1>***@)";

// The interpreter's registry: {"forms": {text: None}, and the patterns made
// from it, rebuilt after a change}.
py::dict state() {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) raise(PyExc_RuntimeError, "no interpreter state to keep the run's secrets in");
    PyObject* found = PyDict_GetItemString(shared, kStateKey);
    if (found != nullptr) return py::reinterpret_borrow<py::dict>(found);
    py::dict fresh;
    fresh["forms"] = py::dict();
    fresh["text"] = py::none();
    fresh["bytes"] = py::none();
    if (PyDict_SetItemString(shared, kStateKey, fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

// The forms as a trie, so that the pattern made of it tries each position
// of a text once per character rather than once per form: a lab with a
// password per device registers thousands.
class FormTrie {
   public:
    void add(const std::u32string& form) {
        std::size_t at = 0;
        for (char32_t c : form) {
            auto [it, added] = nodes_[at].next.try_emplace(c, nodes_.size());
            if (added) nodes_.emplace_back();
            at = it->second;
        }
        nodes_[at].ends = true;
    }

    // The regular expression that matches every form, the longest one
    // where several start at the same place.
    std::u32string pattern() const {
        std::u32string out;
        write(0, out);
        return out;
    }

   private:
    struct Node {
        std::map<char32_t, std::size_t> next;
        bool ends = false;
    };

    static void write_char(char32_t c, std::u32string& out) {
        bool plain = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c > 0x7f;
        if (plain) {
            out += c;
            return;
        }
        constexpr char kHex[] = "0123456789abcdef";
        out += U"\\x";
        out += static_cast<char32_t>(kHex[(c >> 4) & 0xf]);
        out += static_cast<char32_t>(kHex[c & 0xf]);
    }

    void write(std::size_t at, std::u32string& out) const {
        // A chain of single steps is written flat, so the nesting follows
        // the branches only.
        while (!nodes_[at].ends && nodes_[at].next.size() == 1) {
            write_char(nodes_[at].next.begin()->first, out);
            at = nodes_[at].next.begin()->second;
        }
        const Node& node = nodes_[at];
        if (node.next.empty()) return;
        out += U"(?:";
        bool first = true;
        for (const auto& [c, child] : node.next) {
            if (!first) out += U'|';
            first = false;
            write_char(c, out);
            write(child, out);
        }
        out += U')';
        if (node.ends) out += U'?';
    }

    std::vector<Node> nodes_{1};
};

// The pattern that matches every form, longest first, as text or bytes
// (the forms as UTF-8).  A set of forms too deeply nested for the pattern
// compiler falls back to a plain alternation.
py::object forms_pattern(py::dict st, bool as_bytes) {
    const char* slot = as_bytes ? "bytes" : "text";
    py::object cached = st[slot];
    if (!cached.is_none()) return cached;
    py::object re = import("re");
    FormTrie trie;
    py::list pieces;
    for (py::handle form : st["forms"]) {
        py::object units = py::reinterpret_borrow<py::object>(form);
        if (as_bytes) {
            // Undecodable bytes as they came: the surrogates that stand for
            // them.  Other lone surrogates have no bytes in any file.
            try {
                units = form.attr("encode")("utf-8", "surrogateescape");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeError)) throw;
                continue;
            }
            std::string_view bytes = py::cast<std::string_view>(units);
            std::u32string octets;
            for (unsigned char octet : bytes) octets += static_cast<char32_t>(octet);
            trie.add(octets);
        } else {
            Py_UCS4* code_points = PyUnicode_AsUCS4Copy(form.ptr());
            if (code_points == nullptr) throw py::error_already_set();
            trie.add(std::u32string(code_points, code_points + PyUnicode_GET_LENGTH(form.ptr())));
            PyMem_Free(code_points);
        }
        pieces.append(re.attr("escape")(units));
    }
    // No form at all matches nothing (an empty pattern would match
    // everywhere).
    std::u32string text = pieces.empty() ? std::u32string(U"(?!)") : trie.pattern();
    py::object source = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!source) throw py::error_already_set();
    if (as_bytes) source = source.attr("encode")("latin-1");
    py::object pattern;
    try {
        pattern = re.attr("compile")(source);
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_RecursionError, PyExc_OverflowError, re.attr("error")})) throw;
        py::list longest_first = builtin("sorted")(pieces, py::arg("key") = builtin("len"), py::arg("reverse") = true);
        py::object bar = as_bytes ? py::object(py::bytes("|")) : py::object(py::str("|"));
        pattern = re.attr("compile")(bar.attr("join")(longest_first));
    }
    st[slot] = pattern;
    return pattern;
}

py::object url_pattern(py::dict st, bool as_bytes) {
    const char* slot = as_bytes ? "url_bytes" : "url_text";
    if (st.contains(slot)) return st[slot];
    py::object source = py::str(kUrlPassword);
    if (as_bytes) source = source.attr("encode")("ascii");
    py::object pattern = import("re").attr("compile")(source);
    st[slot] = pattern;
    return pattern;
}

void add_form(py::dict forms, py::handle form) {
    if (py::len(form) >= kMinRunSecretLength) forms[form] = py::none();
}

// The message of one of the run's own records (a logger under "bremlo.")
// that carries %-arguments: its format is the system's own text and is kept,
// only the arguments are masked, so that a secret that happens to be a word
// of ours ("passed", "Device") never hides what the line says.  False when
// the record is not such a one, or its masked arguments do not fit it.
bool mask_record_arguments(py::handle record) {
    py::object args = record.attr("args");
    py::object msg = record.attr("msg");
    if (!PyTuple_Check(args.ptr()) || py::len(args) == 0 || !PyUnicode_Check(msg.ptr())) return false;
    if (!py::str(record.attr("name")).attr("startswith")("bremlo.").cast<bool>()) return false;
    py::list masked_args;
    bool changed = false;
    for (py::handle arg : args) {
        py::object text = py::str(arg);
        py::object masked = mask_text(text);
        changed = changed || !masked.is(text);
        masked_args.append(masked.is(text) ? py::reinterpret_borrow<py::object>(arg) : masked);
    }
    if (!changed) return true;
    py::tuple new_args(masked_args);
    try {
        msg.attr("__mod__")(new_args);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    record.attr("args") = new_args;
    return true;
}

// The record's message, exception and stack texts, masked.  A message that
// cannot be formatted is left for logging to report as it always does.
void mask_record(py::handle record) {
    guard_ordinary(
        [&] {
            if (!mask_record_arguments(record)) {
                py::object message = record.attr("getMessage")();
                py::object masked = mask_text(message);
                if (!masked.is(message)) {
                    record.attr("msg") = masked;
                    record.attr("args") = py::tuple();
                }
            }
            py::object exc_info = record.attr("exc_info");
            if (truthy(exc_info) && record.attr("exc_text").is_none()) {
                py::dict st = state();
                if (!st.contains("formatter")) st["formatter"] = import("logging").attr("Formatter")();
                py::object text = st["formatter"].attr("formatException")(exc_info);
                py::object masked_text = mask_text(text);
                if (!masked_text.is(text)) record.attr("exc_text") = masked_text;
            }
            py::object stack = record.attr("stack_info");
            if (truthy(stack)) record.attr("stack_info") = mask_text(stack);
        },
        [](py::object) {});
}

}  // namespace

void register_run_secret(py::handle value) {
    PyObject* p = value.ptr();
    // None and booleans: what the file showed (null, yes, on...) is not
    // known here; register_yaml_text_secrets registers it from the file.
    if (p == Py_None || PyBool_Check(p)) return;
    py::object text = PyUnicode_Check(p) ? py::reinterpret_borrow<py::object>(value)
                                         : guard_ordinary([&] { return py::object(py::str(value)); },
                                                          [](py::object) { return py::object(py::str("")); });
    if (py::len(text) < kMinRunSecretLength) return;
    py::dict st = state();
    py::dict forms = st["forms"];
    if (forms.contains(text)) return;
    py::object repr = builtin("repr");
    py::object dumps = import("json").attr("dumps");
    // As it stands, and as text that UTF-8 cannot hold (the undecodable
    // bytes of an argument or an environment value) is written:
    // backslash-escaped.  Each also as repr shows it inside a printed
    // mapping (either quote), and as JSON writes it.
    py::object escaped = text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    for (py::handle shown : {text, escaped}) {
        py::str form = py::reinterpret_borrow<py::str>(shown);
        add_form(forms, form);
        add_form(forms, repr(form)[py::slice(1, -1, 1)]);
        add_form(forms, repr(form + py::str("\""))[py::slice(1, -2, 1)]);
        add_form(forms, dumps(form)[py::slice(1, -1, 1)]);
        add_form(forms, dumps(form, py::arg("ensure_ascii") = false)[py::slice(1, -1, 1)]);
    }
    st["text"] = py::none();
    st["bytes"] = py::none();
    install_log_masking();
}

void forget_run_secrets() {
    py::dict st = state();
    st["forms"] = py::dict();
    st["text"] = py::none();
    st["bytes"] = py::none();
}

bool have_run_secrets() { return py::len(state()["forms"]) > 0; }

py::dict run_secret_forms() { return state()["forms"]; }

namespace {

// `out` with the pattern's matches replaced; the same object when none.
void substitute(py::object& out, py::handle pattern, py::handle replacement) {
    py::tuple result = pattern.attr("subn")(replacement, out);
    if (result[1].cast<long>() > 0) out = result[0];
}

// Text or bytes alike: the URL passwords, then the registered secrets.
py::object masked(py::handle value, bool as_bytes) {
    py::object out = py::reinterpret_borrow<py::object>(value);
    py::dict st = state();
    py::object scheme_mark = as_bytes ? py::object(py::bytes("://")) : py::object(py::str("://"));
    if (contains(out, scheme_mark)) {
        py::object replacement = py::str(kUrlReplacement);
        substitute(out, url_pattern(st, as_bytes), as_bytes ? replacement.attr("encode")("ascii") : replacement);
    }
    if (py::len(st["forms"]) > 0) {
        substitute(out, forms_pattern(st, as_bytes), as_bytes ? py::object(py::bytes(kMask)) : py::str(kMask));
    }
    return out;
}

}  // namespace

py::object mask_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    return masked(text, false);
}

py::bytes mask_bytes(py::handle raw) { return masked(raw, true); }

py::str masked_bounded_text(py::handle text, Py_ssize_t limit) { return bounded_text(mask_text(py::str(text)), limit); }

namespace {

// Opens the file, lets `body` read or write it, and closes it.
template <typename Body>
void with_file(py::handle path, const char* mode, Body&& body) {
    py::object fh = import("io").attr("open")(path, mode);
    try {
        body(fh);
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
}

}  // namespace

py::bytes read_file_bytes(py::handle path) {
    py::bytes raw;
    with_file(path, "rb", [&](py::object fh) { raw = fh.attr("read")(); });
    return raw;
}

void replace_file(py::handle path, py::handle data) {
    py::object os = import("os");
    py::object parts = os.attr("path").attr("split")(path);
    py::object partial =
        os.attr("path").attr("join")(parts[py::int_(0)], py::str(".{}.tmp").format(parts[py::int_(1)]));
    try {
        with_file(partial, "wb", [&](py::object fh) { fh.attr("write")(data); });
        os.attr("replace")(partial, path);
    } catch (...) {
        guard_ordinary([&] { os.attr("remove")(partial); }, [](py::object) {});
        throw;
    }
}

void remask_file(py::handle path) {
    py::bytes raw = read_file_bytes(path);
    py::bytes masked = mask_bytes(raw);
    if (!masked.equal(raw)) replace_file(path, masked);
}

void install_log_masking() {
    py::dict st = state();
    py::object logging = import("logging");
    py::object current = logging.attr("getLogRecordFactory")();
    if (st.contains("factory") && current.is(st["factory"])) return;
    py::cpp_function factory(
        [current](py::args args, py::kwargs kwargs) {
            py::object record = current(*args, **kwargs);
            mask_record(record);
            return record;
        },
        py::name("masked_log_record"));
    logging.attr("setLogRecordFactory")(factory);
    st["factory"] = factory;
}

}  // namespace bremlo
