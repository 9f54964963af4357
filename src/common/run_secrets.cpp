#include "run_secrets.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attrs.hpp"
#include "secret_matcher.hpp"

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

// The capsule that holds a registry's matcher.  Every plug-in module links
// its own copy of this code and reads the one matcher of the interpreter;
// the name changes whenever HeldMatcher's layout does.
constexpr const char* kMatcherCapsule = "bremlo.run_secrets.HeldMatcher.2";

}  // namespace

std::unique_ptr<HeldMatcher> matcher_of(py::handle texts, bool as_bytes) {
    py::list held;
    std::vector<SecretMatcher::View> views;
    for (py::handle text : texts) {
        PyObject* p = text.ptr();
        if (!PyUnicode_Check(p)) continue;
        if (!as_bytes || PyUnicode_IS_ASCII(p)) {
            // Text in ASCII is its own UTF-8.
            held.append(text);
            views.push_back({PyUnicode_DATA(p), static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)), PyUnicode_KIND(p)});
            continue;
        }
        // Undecodable bytes as they came: the surrogates that stand for
        // them.  Other lone surrogates have no bytes in any file.
        py::object units;
        try {
            units = text.attr("encode")("utf-8", "surrogateescape");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
            continue;
        }
        held.append(units);
        views.push_back({PyBytes_AS_STRING(units.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(units.ptr())), 1});
    }
    return std::make_unique<HeldMatcher>(HeldMatcher{std::move(held), SecretMatcher(std::move(views))});
}

namespace {

// The matcher of every form, for text or bytes, made once after each
// change of the forms.
const SecretMatcher& forms_matcher(py::dict st, bool as_bytes) {
    const char* slot = as_bytes ? "bytes" : "text";
    py::object cached = st[slot];
    if (PyCapsule_IsValid(cached.ptr(), kMatcherCapsule)) {
        return static_cast<const HeldMatcher*>(PyCapsule_GetPointer(cached.ptr(), kMatcherCapsule))->matcher;
    }
    if (as_bytes) {
        // Forms all in ASCII are their own bytes: the text's matcher serves,
        // kept in both slots.
        bool ascii = true;
        for (py::handle form : st["forms"]) ascii = ascii && PyUnicode_IS_ASCII(form.ptr());
        if (ascii) {
            const SecretMatcher& text = forms_matcher(st, false);
            st["bytes"] = st["text"];
            return text;
        }
    }
    std::unique_ptr<HeldMatcher> matcher = matcher_of(st["forms"], as_bytes);
    py::capsule held(matcher.get(), kMatcherCapsule, [](PyObject* capsule) {
        delete static_cast<HeldMatcher*>(PyCapsule_GetPointer(capsule, kMatcherCapsule));
    });
    const SecretMatcher& made = matcher.release()->matcher;
    st[slot] = held;
    return made;
}

// The stretches of a text or bytes that the matcher covers.
SecretMatcher::Spans covered(const SecretMatcher& matcher, py::handle value) {
    PyObject* p = value.ptr();
    if (PyBytes_Check(p)) {
        auto data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(p));
        return matcher.cover(static_cast<std::size_t>(PyBytes_GET_SIZE(p)), [data](std::size_t i) { return data[i]; });
    }
    auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(p));
    switch (PyUnicode_KIND(p)) {
        case PyUnicode_1BYTE_KIND:
            return matcher.cover(n, [data = PyUnicode_1BYTE_DATA(p)](std::size_t i) { return data[i]; });
        case PyUnicode_2BYTE_KIND:
            return matcher.cover(n, [data = PyUnicode_2BYTE_DATA(p)](std::size_t i) { return data[i]; });
        default: return matcher.cover(n, [data = PyUnicode_4BYTE_DATA(p)](std::size_t i) { return data[i]; });
    }
}

}  // namespace

py::object masked_by(const SecretMatcher& matcher, py::handle value) {
    SecretMatcher::Spans spans = covered(matcher, value);
    if (spans.empty()) return py::reinterpret_borrow<py::object>(value);
    if (PyBytes_Check(value.ptr())) {
        std::string_view data(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
        std::string out;
        out.reserve(data.size());
        std::size_t at = 0;
        for (auto [first, last] : spans) {
            out.append(data.substr(at, first - at));
            out.append(kMask);
            at = last;
        }
        out.append(data.substr(at));
        return py::bytes(out);
    }
    py::list pieces;
    py::str mask(kMask);
    std::size_t at = 0;
    auto piece = [&](std::size_t first, std::size_t last) {
        py::object part = py::reinterpret_steal<py::object>(
            PyUnicode_Substring(value.ptr(), static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last)));
        if (!part) throw py::error_already_set();
        pieces.append(part);
    };
    for (auto [first, last] : spans) {
        if (first > at) piece(at, first);
        pieces.append(mask);
        at = last;
    }
    piece(at, static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())));
    return py::str("").attr("join")(pieces);
}

namespace {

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

namespace {

// Printable ASCII with no quote or backslash: text that repr, JSON and a
// backslash escape all show as it is.
bool shown_as_it_is(py::handle text) {
    PyObject* p = text.ptr();
    if (!PyUnicode_IS_ASCII(p)) return false;
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(p);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(p); ++i) {
        Py_UCS1 c = data[i];
        if (c < 0x20 || c > 0x7e || c == '\\' || c == '\'' || c == '"') return false;
    }
    return true;
}

// Text as YAML writes it inside double quotes: escapes for what does not
// print (and, without `unicode`, for all beyond ASCII), in capitals.
py::str yaml_escaped(py::handle text, bool unicode) {
    PyObject* p = text.ptr();
    constexpr char kHex[] = "0123456789ABCDEF";
    std::u32string out;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(p); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
        bool prints =
            (c >= 0x20 && c <= 0x7e) || (unicode && ((c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd)));
        if (prints && c != '"' && c != '\\' && c != 0x2028 && c != 0x2029 && c != 0xfeff) {
            out += static_cast<char32_t>(c);
            continue;
        }
        static constexpr std::pair<Py_UCS4, char32_t> kShort[] = {
            {0, U'0'},     {0x07, U'a'}, {0x08, U'b'}, {0x09, U't'},   {0x0a, U'n'},
            {0x0b, U'v'},  {0x0c, U'f'}, {0x0d, U'r'}, {0x1b, U'e'},   {'"', U'"'},
            {'\\', U'\\'}, {0x85, U'N'}, {0xa0, U'_'}, {0x2028, U'L'}, {0x2029, U'P'},
        };
        out += U'\\';
        auto known = std::find_if(std::begin(kShort), std::end(kShort), [c](const auto& e) { return e.first == c; });
        if (known != std::end(kShort)) {
            out += known->second;
            continue;
        }
        auto [letter, digits] = c <= 0xff ? std::pair{U'x', 2} : c <= 0xffff ? std::pair{U'u', 4} : std::pair{U'U', 8};
        out += letter;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out += static_cast<char32_t>(kHex[(c >> shift) & 0xf]);
    }
    py::object made = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!made) throw py::error_already_set();
    return made;
}

// One printed form of a secret, with the forms it takes inside other
// printed text.
void add_text_forms(py::dict forms, py::handle text) {
    if (py::len(text) < kMinRunSecretLength || forms.contains(text)) return;
    if (shown_as_it_is(text)) {
        forms[text] = py::none();
        return;
    }
    py::object repr = builtin("repr");
    py::object dumps = import("json").attr("dumps");
    // As it stands, and as text that UTF-8 cannot hold (the undecodable
    // bytes of an argument or an environment value) is written:
    // backslash-escaped.  Each also as repr shows it inside a printed
    // mapping (either quote), and as JSON writes it.
    py::object escaped = text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    for (py::handle shown : {py::reinterpret_borrow<py::object>(text), escaped}) {
        py::str form = py::reinterpret_borrow<py::str>(shown);
        add_form(forms, form);
        add_form(forms, repr(form)[py::slice(1, -1, 1)]);
        add_form(forms, repr(form + py::str("\""))[py::slice(1, -2, 1)]);
        add_form(forms, dumps(form)[py::slice(1, -1, 1)]);
        add_form(forms, dumps(form, py::arg("ensure_ascii") = false)[py::slice(1, -1, 1)]);
    }
    // As YAML writes it quoted (a key or a value of a dumped document): in
    // double quotes with its escapes, in single quotes with a quote doubled.
    add_form(forms, yaml_escaped(text, false));
    add_form(forms, yaml_escaped(text, true));
    add_form(forms, text.attr("replace")("'", "''"));
    if (PyUnicode_IS_ASCII(text.ptr())) return;
    // Text beyond ASCII also as its bytes print when a program handles it
    // encoded (a device's reply, b"Password: " + pw.encode()): repr() of
    // its UTF-8 and Latin-1, either quote, and the bytes escaped as text;
    // each of those with its own printed forms.
    add_text_forms(forms, text.attr("encode")("ascii", "backslashreplace").attr("decode")("ascii"));
    for (const char* encoding : {"utf-8", "latin-1"}) {
        py::object raw;
        try {
            raw = text.attr("encode")(encoding, "surrogateescape");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
            continue;
        }
        add_text_forms(forms, repr(raw)[py::slice(2, -1, 1)]);
        add_text_forms(forms, repr(raw + py::bytes("\""))[py::slice(2, -2, 1)]);
        add_text_forms(forms, raw.attr("decode")("ascii", "backslashreplace"));
    }
}

}  // namespace

void register_run_secret(py::handle value) {
    PyObject* p = value.ptr();
    // None and booleans: what the file showed (null, yes, on...) is not
    // known here; register_yaml_text_secrets registers it from the file.
    if (p == Py_None || PyBool_Check(p)) return;
    py::dict st = state();
    py::dict forms = st["forms"];
    std::size_t before = py::len(forms);
    if (PyUnicode_Check(p)) {
        add_text_forms(forms, value);
    } else {
        // Anything else (a number, a date, a time, bytes) as str() prints
        // it, and as repr() does alone or inside a printed mapping or list
        // (datetime.date(2024, 1, 5)); bytes also by the text they hold.
        auto add_shown = [&](const char* how) {
            guard_ordinary([&] { add_text_forms(forms, builtin(how)(value)); }, [](py::object) {});
        };
        add_shown("str");
        add_shown("repr");
        if (PyBytes_Check(p)) add_text_forms(forms, value.attr("decode")("utf-8", "surrogateescape"));
    }
    if (py::len(forms) == before) return;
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
    if (py::len(st["forms"]) > 0) out = masked_by(forms_matcher(st, as_bytes), out);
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
