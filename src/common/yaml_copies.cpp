// Copies of YAML text with the run's secrets masked where they stand as
// values, inside values or in comments, and never in the text's layout: a
// secret that begins with a blank (' Secr3t') would otherwise take an
// indentation or a list's dash with it, and one that equals a key
// (`default`, a device's name) would leave a bare ***: that reads as an
// alias.  Each copy still loads, and equals its input but for what it masks.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "attrs.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo {

std::vector<py::object> distinct_keys(const std::vector<py::object>& keys, const std::vector<py::object>& masked) {
    py::set taken;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!masked[i]) taken.add(keys[i]);
    }
    std::vector<py::object> out(keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!masked[i]) continue;
        py::object name = masked[i];
        for (int n = 2; taken.contains(name); ++n) name = py::str(masked[i]) + py::str(std::to_string(n));
        taken.add(name);
        out[i] = name;
    }
    return out;
}

namespace {

// Whether YAML writes `c` as it is in a quoted scalar.
bool printable(Py_UCS4 c) {
    return (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c != 0x2028 && c != 0x2029 && c != 0xfeff &&
                                       !(c >= 0xd800 && c < 0xe000) && c != 0xfffe && c != 0xffff);
}

}  // namespace

py::str yaml_quoted(py::handle text) {
    PyObject* p = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    bool prints = true;
    for (Py_ssize_t i = 0; prints && i < n; ++i) prints = printable(PyUnicode_READ_CHAR(p, i));
    std::u32string out;
    if (prints) {
        // Single-quoted, as the copies write '***': a quote is doubled.
        out = U"'";
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
            if (c == '\'') out += U'\'';
            out += static_cast<char32_t>(c);
        }
        out += U'\'';
    } else {
        out = U"\"";
        constexpr char kHex[] = "0123456789ABCDEF";
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
            if (c == '"' || c == '\\') {
                out += U'\\';
                out += static_cast<char32_t>(c);
            } else if (c == '\n') {
                out += U"\\n";
            } else if (c == '\t') {
                out += U"\\t";
            } else if (!printable(c)) {
                out += U"\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char32_t>(kHex[(c >> shift) & 0xf]);
            } else {
                out += static_cast<char32_t>(c);
            }
        }
        out += U'"';
    }
    py::object made = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!made) throw py::error_already_set();
    return made;
}

namespace {

bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_break(Py_UCS4 c) { return c == '\n' || c == '\r'; }
bool is_flow_indicator(Py_UCS4 c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

Py_UCS4 char_at(py::handle text, std::size_t i) { return PyUnicode_READ_CHAR(text.ptr(), static_cast<Py_ssize_t>(i)); }

}  // namespace

std::size_t yaml_property_end(py::handle text, std::size_t i, std::size_t end) {
    bool verbatim = char_at(text, i) == '!' && i + 1 < end && char_at(text, i + 1) == '<';
    while (i < end && !(verbatim ? char_at(text, i) == '>' : is_blank(char_at(text, i)))) ++i;
    if (verbatim && i < end) ++i;
    return i;
}

std::size_t past_yaml_properties(py::handle text, std::size_t i, std::size_t end) {
    while (i < end) {
        Py_UCS4 c = char_at(text, i);
        if (c == '&' || c == '!') {
            i = yaml_property_end(text, i, end);
        } else if (c == '#' && (i == 0 || is_blank(char_at(text, i - 1)))) {
            while (i < end && !is_break(char_at(text, i))) ++i;
        } else if (is_blank(c)) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

namespace {

// The copy of one text, read event by event.  Each scalar, key or value, is
// masked by its value; one that shows a secret is written again as a quoted
// scalar with the secret masked (a tag dropped for !!str, an anchor kept).
// A key is masked so that it stays distinct from the other keys of its
// mapping.  What lies between scalars is the layout, kept as it is, but for
// comments, which are masked.  An anchor, alias or tag whose name shows a
// secret cannot be masked so: its renaming would be no copy of the text.
class CopyMasker {
   public:
    explicit CopyMasker(py::str text) : text_(std::move(text)), size_(PyUnicode_GET_LENGTH(text_.ptr())) {}

    // The masked text, the same object when nothing in it shows a secret;
    // nothing when it cannot be masked so (it does not parse, nests deeper
    // than the loaders take, or a name shows a secret).
    std::optional<py::object> run() {
        if (size_ > 0 && at(0) == 0xfeff) return std::nullopt;
        py::object yaml = import("yaml");
        py::object loader = has_attr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
        py::object scalar = yaml.attr("ScalarEvent"), alias = yaml.attr("AliasEvent");
        py::object mapping = yaml.attr("MappingStartEvent"), sequence = yaml.attr("SequenceStartEvent");
        py::object collection_end = yaml.attr("CollectionEndEvent");
        const auto limit = import("sys").attr("getrecursionlimit")().cast<std::size_t>();
        bool parsed = guard_ordinary(
            [&] {
                for (py::handle event : yaml.attr("parse")(text_, py::arg("Loader") = loader)) {
                    if (isinstance_of(event, scalar)) {
                        on_scalar(event);
                    } else if (isinstance_of(event, alias)) {
                        on_alias(event);
                    } else if (isinstance_of(event, mapping) || isinstance_of(event, sequence)) {
                        if (open_.size() >= limit) return false;
                        open_.push_back({isinstance_of(event, mapping), is_key(), true, {}});
                    } else if (isinstance_of(event, collection_end) && !open_.empty()) {
                        Open done = std::move(open_.back());
                        open_.pop_back();
                        if (done.mapping) name_keys(done.keys);
                        next(done.key);
                    }
                    if (!maskable_) return false;
                }
                return true;
            },
            [](py::object) { return false; });
        if (!parsed) return std::nullopt;
        layout_to(size_);
        if (!maskable_) return std::nullopt;
        if (edits_.empty()) return text_;
        std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.first < b.first; });
        py::list pieces;
        std::size_t done = 0;
        for (const Edit& edit : edits_) {
            if (edit.first < done) return std::nullopt;
            pieces.append(substring(done, edit.first));
            pieces.append(edit.text);
            done = edit.last;
        }
        pieces.append(substring(done, size_));
        return py::str("").attr("join")(pieces);
    }

   private:
    struct Key {
        std::size_t first, last;
        py::object value, masked;  // masked: null when the key shows no secret
    };
    struct Open {
        bool mapping;
        bool key;              // the collection is a key of its mapping
        bool key_next = true;  // a mapping: the next node is a key
        std::vector<Key> keys;
    };
    struct Edit {
        std::size_t first, last;
        py::object text;
    };

    Py_UCS4 at(std::size_t i) const { return PyUnicode_READ_CHAR(text_.ptr(), static_cast<Py_ssize_t>(i)); }

    py::object substring(std::size_t first, std::size_t last) const {
        py::object part = py::reinterpret_steal<py::object>(
            PyUnicode_Substring(text_.ptr(), static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last)));
        if (!part) throw py::error_already_set();
        return part;
    }

    static std::size_t index_of(py::handle event, const char* mark) {
        return event.attr(mark).attr("index").cast<std::size_t>();
    }

    bool is_key() const { return !open_.empty() && open_.back().mapping && open_.back().key_next; }

    // A node is done: in a mapping, a key is followed by its value.
    void next(bool key) {
        if (!open_.empty() && open_.back().mapping) open_.back().key_next = !key;
    }

    // Where a name (an anchor, alias or tag) that begins at `i` ends.
    std::size_t name_end(std::size_t i, std::size_t last) const {
        while (i < last && !is_blank(at(i)) && !is_flow_indicator(at(i))) ++i;
        return i;
    }

    // The end of the line that `i` is on.
    std::size_t line_end(std::size_t i) const {
        while (i < size_ && !is_break(at(i))) ++i;
        return i;
    }

    bool comment_at(std::size_t i) const { return at(i) == '#' && (i == 0 || is_blank(at(i - 1))); }

    // A comment's text (after its "#", to the end of its line), masked.
    void comment(std::size_t first, std::size_t last) {
        py::object text = substring(first, last);
        py::object masked = mask_text(text);
        if (!masked.is(text)) edits_.push_back({first, last, masked});
    }

    // The layout from where the last node ended up to `last`: indentation,
    // indicators, properties and comments.  Only comments are masked.
    void layout_to(std::size_t last) {
        std::size_t i = cursor_;
        while (i < last) {
            Py_UCS4 c = at(i);
            if (comment_at(i)) {
                std::size_t end = line_end(i);
                comment(i + 1, end);
                i = end;
            } else if (c == '&' || c == '*' || c == '!') {
                std::size_t end = name_end(i + 1, last);
                py::object name = substring(i + 1, end);
                if (!mask_text(name).is(name)) maskable_ = false;
                i = end;
            } else {
                ++i;
            }
        }
        cursor_ = std::max(cursor_, last);
    }

    // A tagged scalar written again as text is tagged as text: a masked
    // !!binary or !!int would not load.
    void retag(py::handle event, std::size_t first, std::size_t own) {
        py::object tag = event.attr("tag");
        if (tag.is_none() || py::str(tag).equal(py::str("!"))) return;
        for (std::size_t i = first; i < own; ++i) {
            if (at(i) != '!') continue;
            edits_.push_back({i, yaml_property_end(text_, i, own), py::str("!!str")});
            return;
        }
    }

    void on_scalar(py::handle event) {
        bool key = is_key();
        std::size_t first = index_of(event, "start_mark"), end = index_of(event, "end_mark");
        bool properties = !event.attr("anchor").is_none() || !event.attr("tag").is_none();
        std::size_t own = properties ? past_yaml_properties(text_, first, end) : first;
        layout_to(own);
        cursor_ = std::max(cursor_, end);
        // A block scalar's end takes in the line breaks and indentation
        // that follow it.
        std::size_t last = end;
        while (last > own && is_blank(at(last - 1))) --last;
        py::object value = event.attr("value");
        py::object masked = mask_text(value);
        bool shows = !masked.is(value);
        if (key) {
            open_.back().keys.push_back({own, last, value, shows ? masked : py::object()});
            if (shows) retag(event, first, own);
        } else if (shows) {
            edits_.push_back({own, last, yaml_quoted(masked)});
            retag(event, first, own);
        } else if (own < last && (at(own) == '|' || at(own) == '>')) {
            // A comment after a block scalar's indicator.
            std::size_t header = line_end(own);
            for (std::size_t i = own + 1; i < header; ++i) {
                if (comment_at(i)) {
                    comment(i + 1, header);
                    break;
                }
            }
        }
        next(key);
    }

    void on_alias(py::handle event) {
        bool key = is_key();
        layout_to(index_of(event, "end_mark"));
        next(key);
    }

    // The keys of a mapping that show a secret, masked and kept distinct.
    void name_keys(const std::vector<Key>& keys) {
        std::vector<py::object> given, masked;
        bool any = false;
        for (const Key& key : keys) {
            given.push_back(key.value);
            masked.push_back(key.masked);
            any = any || key.masked;
        }
        if (!any) return;
        std::vector<py::object> names = distinct_keys(given, masked);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].masked) edits_.push_back({keys[i].first, keys[i].last, yaml_quoted(names[i])});
        }
    }

    py::str text_;
    std::size_t size_;
    std::vector<Open> open_;
    std::vector<Edit> edits_;
    std::size_t cursor_ = 0;  // where the layout not yet read begins
    bool maskable_ = true;
};

}  // namespace

std::optional<py::object> masked_yaml_text(py::str text) { return CopyMasker(std::move(text)).run(); }

std::optional<py::bytes> masked_in_place(py::bytes raw) {
    std::optional<py::object> text =
        guard_ordinary([&] { return std::optional<py::object>(raw.attr("decode")("utf-8")); },
                       [](py::object) { return std::optional<py::object>(); });
    if (!text) return std::nullopt;
    std::optional<py::object> masked = masked_yaml_text(*text);
    if (!masked) return std::nullopt;
    if (masked->is(*text)) return raw;
    py::bytes out = masked->attr("encode")("utf-8");
    if (!safe_loaded(out)) return std::nullopt;
    return out;
}

}  // namespace bremlo
