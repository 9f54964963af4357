#include "walks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attrs.hpp"
#include "run_secrets.hpp"

namespace bremlo {

namespace {

// A key names a secret when one of its words is one of these (or its
// plural): `enable_password`, `auth-token`, `clientSecret`, `API_Token`.
// Words are split at every character that is neither a letter nor a digit,
// at changes of case and between letters and digits, so that `tokenizer`
// or `passwordless` names nothing.
constexpr std::array<std::string_view, 4> kSecretWords = {"password", "passwd", "secret", "token"};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

// Whether a word starts between text[i - 1] and text[i] (both word
// characters): "clientSecret", "APIToken", "password2".
bool word_starts_at(std::string_view text, std::size_t i) {
    char before = text[i - 1], c = text[i];
    if (is_digit(before) != is_digit(c)) return true;
    if (is_lower(before) && is_upper(c)) return true;
    // The last capital of a run of capitals starts the next word.
    return is_upper(before) && is_upper(c) && i + 1 < text.size() && is_lower(text[i + 1]);
}

bool secret_word(std::string_view word) {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == y;
               });
    };
    for (auto name : kSecretWords) {
        if (same(word, name)) return true;
        if (word.size() == name.size() + 1 && (word.back() == 's' || word.back() == 'S') &&
            same(word.substr(0, name.size()), name))
            return true;
    }
    return false;
}

// Position of the first word naming a secret in text, and its length;
// npos when there is none.
std::pair<std::size_t, std::size_t> find_secret_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && is_word_char(text[end]) && !word_starts_at(text, end)) ++end;
        if (secret_word(text.substr(i, end - i))) return {i, end - i};
        i = end;
    }
    return {std::string_view::npos, 0};
}

// Mappings whose keys are names (of devices, interfaces, cleaners, image
// roles...), never settings: a device called `token-gw1` or a cleaner
// class `TokenRingClean` holds no secret.
constexpr std::array<std::string_view, 14> kNameMappings = {
    "devices", "topology", "interfaces", "links",           "cleaners",    "groups",        "platforms",
    "bringup", "images",   "servers",    "clean_templates", "connections", "dev_name_xref", "dev_intf_xref",
};

// keys_under for a key that is text.  Only a topology holds, beside its
// device names, a name (`links`) whose keys are names; elsewhere a device,
// server or cleaner called `links` has settings like any other.
Keys text_keys_under(std::string_view key, Keys among) {
    if (among == Keys::TopologyNames) return key == "links" ? Keys::Names : Keys::Settings;
    if (among == Keys::Names) return Keys::Settings;
    if (key == "topology") return Keys::TopologyNames;
    bool names = std::find(kNameMappings.begin(), kNameMappings.end(), key) != kNameMappings.end();
    return names ? Keys::Names : Keys::Settings;
}

// ------------------------------------------------------------ the graph --

enum class Kind { Leaf, Mapping, Sequence };

// Tells containers from leaves; any Mapping counts, as hooks and callers
// may hand in mappings of their own.
class Kinds {
   public:
    Kinds() : mapping_(import("collections.abc").attr("Mapping")) {}

    Kind of(py::handle value) const {
        PyObject* p = value.ptr();
        if (PyDict_Check(p)) return Kind::Mapping;
        if (PyList_Check(p) || PyTuple_Check(p)) return Kind::Sequence;
        if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyBytes_Check(p))
            return Kind::Leaf;
        return isinstance_of(value, mapping_) ? Kind::Mapping : Kind::Leaf;
    }

   private:
    py::object mapping_;
};

// (key, value) pairs of a mapping or (position, value) of a sequence, as a
// snapshot.
py::list entries(py::handle value, Kind kind) {
    if (kind == Kind::Mapping) {
        if (PyDict_Check(value.ptr())) return py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
        return py::list(value.attr("items")());
    }
    py::list out;
    std::size_t position = 0;
    for (auto item : value) out.append(py::make_tuple(position++, item));
    return out;
}

// Bounds the nesting of a walk as the interpreter bounds its own recursion,
// so that a deep document raises instead of overflowing the stack.
class Depth {
   public:
    Depth() : limit_(import("sys").attr("getrecursionlimit")().cast<int>()) {}

    class Level {
       public:
        explicit Level(Depth& d) : d_(d) {
            if (++d_.depth_ > d_.limit_) {
                --d_.depth_;
                raise(PyExc_RecursionError, "maximum recursion depth exceeded while walking nested data");
            }
        }
        ~Level() { --d_.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

       private:
        Depth& d_;
    };

   private:
    int limit_;
    int depth_ = 0;
};

// The key path from the top ("devices.edge1.clean[0]"), for messages.
class KeyPath {
   public:
    void push(py::handle key, Kind parent) { steps_.emplace_back(py::reinterpret_borrow<py::object>(key), parent); }
    void pop() { steps_.pop_back(); }

    py::str text() const {
        if (steps_.empty()) return py::str("the top level");
        py::str out("");
        for (const auto& [key, parent] : steps_) {
            if (parent == Kind::Sequence) {
                out = py::str("{}[{}]").format(out, key);
            } else {
                out = py::len(out) == 0 ? py::str(key) : py::str("{}.{}").format(out, key);
            }
        }
        return out;
    }

   private:
    std::vector<std::pair<py::object, Kind>> steps_;
};

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > kMaxExpandedValues || b > kMaxExpandedValues ? kMaxExpandedValues + 1 : a + b;
}

// How many values a graph stands for once expanded, each container counted
// once per use; each container is walked once.  A cycle is refused, or (for
// printing) counted once, as repr prints it once.
class Expansion {
   public:
    Expansion(py::handle origin, bool refuse_cycles) : origin_(origin), refuse_cycles_(refuse_cycles) {}

    std::size_t count(py::handle value) {
        Kind kind = kinds_.of(value);
        if (kind == Kind::Leaf) return 1;
        PyObject* p = value.ptr();
        if (auto it = done_.find(p); it != done_.end()) return it->second;
        if (open_.count(p) != 0) {
            if (refuse_cycles_) {
                raise(PyExc_RecursionError,
                      str_of(py::str("{}: the YAML document contains itself at '{}' (an alias used inside its "
                                     "own anchor)")
                                 .format(origin_, path_.text())));
            }
            return 1;
        }
        Depth::Level level(depth_);
        keep_.append(value);
        open_.insert(p);
        std::size_t total = 1;
        for (auto item : entries(value, kind)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            path_.push(kv[0], kind);
            total = saturating_add(total, count(kv[1]));
            path_.pop();
        }
        if (total > kMaxExpandedValues) {
            raise(PyExc_ValueError, str_of(py::str("{}: the YAML aliases at '{}' expand to more than {} values")
                                               .format(origin_, path_.text(), kMaxExpandedValues)));
        }
        open_.erase(p);
        done_.emplace(p, total);
        return total;
    }

   private:
    py::handle origin_;
    bool refuse_cycles_;
    Kinds kinds_;
    Depth depth_;
    KeyPath path_;
    py::list keep_;  // keeps every walked container alive, so ids stay unique
    std::unordered_set<PyObject*> open_;
    std::unordered_map<PyObject*, std::size_t> done_;
};

// The masked copy; the memo maps each walked container to its copy.  Text
// holding a run secret or a URL password is masked too.
class Masker {
   public:
    // `keys`: what the keys of value are when it is a mapping.
    py::object copy(py::handle value, Keys keys = Keys::Settings) {
        Kind kind = kinds_.of(value);
        if (kind == Kind::Leaf) {
            py::object text = mask_text(value);
            masked = masked || !text.is(value);
            return text;
        }
        if (kind != Kind::Mapping) keys = Keys::Settings;
        auto& memo = memo_[static_cast<std::size_t>(keys)];
        PyObject* p = value.ptr();
        if (auto it = memo.find(p); it != memo.end()) return it->second;
        Depth::Level level(depth_);
        keep_.append(value);
        if (kind == Kind::Mapping) {
            py::dict out;
            memo.emplace(p, out);
            py::list items = entries(value, kind);
            std::vector<py::object> given, shown;
            given.reserve(py::len(items));
            shown.reserve(py::len(items));
            bool key_masked = false;
            for (auto item : items) {
                py::object key = py::reinterpret_borrow<py::tuple>(item)[0];
                py::object masked_key = mask_text(key);
                key_masked = key_masked || !masked_key.is(key);
                shown.push_back(masked_key.is(key) ? py::object() : masked_key);
                given.push_back(std::move(key));
            }
            if (key_masked) {
                masked = true;
                shown = distinct_keys(given, shown);
            } else {
                shown = given;
            }
            for (std::size_t at = 0; at < given.size(); ++at) {
                const py::object& key = given[at];
                if (keys == Keys::Settings && names_secret(key)) {
                    masked = true;
                    out[shown[at]] = py::str(std::string(kSecretMask));
                } else {
                    py::object item_value = py::reinterpret_borrow<py::tuple>(items[at])[1];
                    out[shown[at]] = copy(item_value, keys_under(key, keys));
                }
            }
            return out;
        }
        py::list out;
        memo.emplace(p, out);
        for (auto item : value) out.append(copy(item));
        return out;
    }

    bool masked = false;

   private:
    Kinds kinds_;
    Depth depth_;
    py::list keep_;
    std::unordered_map<PyObject*, py::object> memo_[3];  // by Keys
};

// ----------------------------------------------------------- text lines --

constexpr std::size_t kNone = std::string_view::npos;

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Every value of YAML text that cannot be parsed masked, its keys, comments,
// indicators and layout kept.  Keys are masked too inside what a key naming
// a secret holds.  Lines that continue a value (block scalars, plain and
// quoted scalars over several lines) are masked whole.  The text is read as
// bytes: any encoding that keeps ASCII as it is reads the same way.
class ValueMasker {
   public:
    std::string run(std::string_view text) {
        out_.reserve(text.size());
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            line(text.substr(0, end));
            if (end == kNone) break;
            out_ += '\n';
            text.remove_prefix(end + 1);
        }
        return std::move(out_);
    }

   private:
    void line(std::string_view s) {
        std::size_t indent = indent_of(s);
        bool blank = indent == s.size() || std::all_of(s.begin() + indent, s.end(), is_blank_char);
        if (quote_ != 0) return tokens(s, 0, indent, false);
        if (block_ != kNone && (blank || indent > block_)) return mask_whole(s, indent, blank);
        block_ = kNone;
        if (blank || (flow_ == 0 && s[indent] == '#')) {
            out_.append(s);
            return;
        }
        if (flow_ == 0 && cont_ != kNone && indent > cont_) return mask_whole(s, indent, false);
        cont_ = kNone;
        bool in_secret = false;
        if (secret_ != kNone && flow_ == 0) {
            bool entry = s[indent] == '-' || (secret_explicit_ && s[indent] == ':');
            in_secret = indent > secret_ || (indent == secret_ && entry);
            if (!in_secret) secret_ = kNone;
        }
        tokens(s, indent, indent, in_secret);
    }

    void mask_whole(std::string_view s, std::size_t indent, bool blank) {
        out_.append(s.substr(0, indent));
        if (!blank) out_.append(kSecretMask);
    }

    bool secret_now(bool in_secret) const { return in_secret || (secret_flow_ >= 0 && flow_ > secret_flow_); }

    // The rest of a quoted scalar from `i` (its opening quote already
    // read); the position after its closing quote, or kNone.
    std::size_t close_quote(std::string_view s, std::size_t i, char quote) const {
        while (i < s.size()) {
            if (quote == '"' && s[i] == '\\') {
                i += 2;
                continue;
            }
            if (s[i] == quote) {
                if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return kNone;
    }

    // Whether a ':' at `i` (after blanks) makes what stands before it a key.
    bool key_follows(std::string_view s, std::size_t i) const {
        while (i < s.size() && is_blank_char(s[i])) ++i;
        if (i >= s.size() || s[i] != ':') return false;
        return i + 1 == s.size() || is_blank_char(s[i + 1]) || (flow_ > 0 && is_flow_indicator(s[i + 1]));
    }

    // Where a plain scalar starting at `i` ends.
    std::size_t plain_end(std::string_view s, std::size_t i) const {
        std::size_t j = i;
        while (j < s.size()) {
            char c = s[j];
            if (c == '#' && j > i && is_blank_char(s[j - 1])) break;
            if (c == ':' &&
                (j + 1 == s.size() || is_blank_char(s[j + 1]) || (flow_ > 0 && is_flow_indicator(s[j + 1]))))
                break;
            if (flow_ > 0 && is_flow_indicator(c)) break;
            ++j;
        }
        while (j > i && is_blank_char(s[j - 1])) --j;
        return j;
    }

    void tokens(std::string_view s, std::size_t i, std::size_t indent, bool in_secret) {
        std::size_t key_col = kNone;    // column of this line's last key
        bool secret_key = false;        // that key names a secret; its value follows
        bool after_secret_key = false;  // the rest of the entry is that key's value
        bool explicit_key = false;      // after "?": the next scalar is a key
        std::size_t explicit_col = kNone;
        bool value_ends_line = false;  // the line ends in a plain value
        out_.append(s.substr(0, i));
        if (quote_ != 0) {
            // The quoted value goes on: its indent stays, its text is masked.
            out_.append(s.substr(0, indent));
            std::size_t closed = close_quote(s, indent, quote_);
            out_.append(kSecretMask);
            if (closed == kNone) return;
            out_ += quote_;
            quote_ = 0;
            i = closed;
        }
        while (i < s.size()) {
            char c = s[i];
            bool last = i + 1 == s.size();
            if (is_blank_char(c)) {
                out_ += c;
                ++i;
                continue;
            }
            value_ends_line = false;
            if (c == '#' && (i == 0 || is_blank_char(s[i - 1]))) {
                comment(s.substr(i), secret_now(in_secret) || after_secret_key);
                break;
            }
            // "- " and "? " are kept in flow context too: there they start a
            // plain value, masked all the same, and the layout stays.
            if ((c == '-' || c == '?' || (c == ':' && flow_ == 0)) && (last || is_blank_char(s[i + 1]))) {
                if (c == '?') {
                    explicit_key = true;
                    explicit_col = i;
                }
                if (c == '-' && flow_ == 0) {
                    // A sequence entry: what it holds is no mapping of names.
                    pop_parents(i);
                    parents_.emplace_back(i, Keys::Settings);
                }
                out_ += c;
                ++i;
                continue;
            }
            if (c == ':' && flow_ > 0 && (last || is_blank_char(s[i + 1]) || is_flow_indicator(s[i + 1]))) {
                out_ += c;
                ++i;
                continue;
            }
            if (c == '[' || c == '{') {
                Keys keys = Keys::Settings;
                if (flow_ == 0) {
                    pop_parents(i);
                    if (!parents_.empty()) keys = parents_.back().second;
                } else {
                    keys = flow_key_keys_;
                }
                flow_keys_.push_back(c == '{' ? keys : Keys::Settings);
                flow_key_keys_ = Keys::Settings;
                if (secret_key && secret_flow_ < 0) secret_flow_ = flow_;
                secret_key = false;
                ++flow_;
                out_ += c;
                ++i;
                continue;
            }
            if (c == ']' || c == '}') {
                after_secret_key = false;
                if (flow_ > 0) --flow_;
                if (!flow_keys_.empty()) flow_keys_.pop_back();
                flow_key_keys_ = Keys::Settings;
                if (secret_flow_ >= 0 && flow_ <= secret_flow_) secret_flow_ = -1;
                out_ += c;
                ++i;
                continue;
            }
            if (c == ',' && flow_ > 0) {
                after_secret_key = false;
                flow_key_keys_ = Keys::Settings;
                out_ += c;
                ++i;
                continue;
            }
            if ((c == '|' || c == '>') && flow_ == 0) {
                std::size_t j = i + 1;
                while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '+' || s[j] == '-'))
                    ++j;
                out_.append(s.substr(i, j - i));
                block_ = key_col != kNone ? key_col : indent;
                i = j;
                continue;
            }
            if (c == '"' || c == '\'') {
                std::size_t closed = close_quote(s, i + 1, c);
                if (closed == kNone) {
                    out_ += c;
                    out_.append(kSecretMask);
                    quote_ = c;
                    return;
                }
                bool key = explicit_key || key_follows(s, closed);
                if (key && !secret_now(in_secret) && !after_secret_key) {
                    out_.append(s.substr(i, closed - i));
                } else {
                    out_ += c;
                    out_.append(kSecretMask);
                    out_ += c;
                }
                if (key) {
                    key_col = i;
                    bool name = key_is_name(i, s.substr(i + 1, closed - i - 2));
                    secret_key = !name && find_secret_word(s.substr(i, closed - i)).first != kNone;
                    after_secret_key = after_secret_key || secret_key;
                    if (explicit_key && secret_key) mark_secret_block(explicit_col, true);
                }
                explicit_key = false;
                i = closed;
                continue;
            }
            std::size_t j = plain_end(s, i);
            if (j == i) {  // a lone ':' or '#' that starts nothing
                out_ += c;
                ++i;
                continue;
            }
            bool key = explicit_key || key_follows(s, j);
            std::string_view scalar = s.substr(i, j - i);
            // What looks like a key inside a secret's value is part of it.
            if (key && !secret_now(in_secret) && !after_secret_key) {
                out_.append(scalar);
            } else {
                out_.append(kSecretMask);
            }
            if (key) {
                key_col = i;
                secret_key = !key_is_name(i, scalar) && find_secret_word(scalar).first != kNone;
                after_secret_key = after_secret_key || secret_key;
                if (explicit_key && secret_key) mark_secret_block(explicit_col, true);
            } else {
                value_ends_line = flow_ == 0;
                secret_key = false;
            }
            explicit_key = false;
            i = j;
        }
        // A key naming a secret whose value is below it; a plain value that
        // may go on over the next, deeper lines.
        if (flow_ == 0 && secret_key) mark_secret_block(key_col, false);
        if (value_ends_line) cont_ = key_col != kNone ? key_col : indent;
    }

    // A comment is kept, but for what may be a secret in it: all of one
    // beside a secret, and what follows a word naming a secret (a setting
    // commented out, "# password: old-one").
    void comment(std::string_view text, bool beside_secret) {
        if (beside_secret) {
            out_.append("# ").append(kSecretMask);
            return;
        }
        auto [at, length] = find_secret_word(text);
        if (at == kNone) {
            out_.append(text);
            return;
        }
        std::size_t end = at + length;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                     text[end] == '-' || text[end] == '"' || text[end] == '\''))
            ++end;
        while (end < text.size() && (is_blank_char(text[end]) || text[end] == ':' || text[end] == '=')) ++end;
        out_.append(text.substr(0, end));
        if (end < text.size()) out_.append(kSecretMask);
    }

    // Whether a key at `column` is a name: a key of a mapping held by
    // `devices`, `interfaces` and the like.  Notes what the keys of the
    // mapping it holds are.
    bool key_is_name(std::size_t column, std::string_view text) {
        Keys among = Keys::Settings;
        if (flow_ == 0) {
            pop_parents(column);
            if (!parents_.empty()) among = parents_.back().second;
            parents_.emplace_back(column, text_keys_under(text, among));
        } else {
            if (!flow_keys_.empty()) among = flow_keys_.back();
            flow_key_keys_ = text_keys_under(text, among);
        }
        return among != Keys::Settings;
    }

    void pop_parents(std::size_t column) {
        while (!parents_.empty() && parents_.back().first >= column) parents_.pop_back();
    }

    void mark_secret_block(std::size_t column, bool explicit_key) {
        if (secret_ != kNone && secret_ <= column) return;  // already inside one
        secret_ = column;
        secret_explicit_ = explicit_key;
    }

    std::string out_;
    int flow_ = 0;                // open flow collections
    char quote_ = 0;              // a quoted scalar goes on over lines
    std::size_t block_ = kNone;   // a block scalar: its content is deeper
    std::size_t cont_ = kNone;    // a plain value: its continuation is deeper
    std::size_t secret_ = kNone;  // a key naming a secret: what it holds is deeper
    bool secret_explicit_ = false;
    int secret_flow_ = -1;  // a key naming a secret holds the flow collection above this level
    // Block keys and sequence entries above this line: (column, what the
    // keys of the mapping the key holds are).
    std::vector<std::pair<std::size_t, Keys>> parents_;
    std::vector<Keys> flow_keys_;          // each open flow collection: what its keys are
    Keys flow_key_keys_ = Keys::Settings;  // what the keys under the last key in flow are
};

}  // namespace

bool names_secret(py::handle key) {
    if (!py::isinstance<py::str>(key)) return false;
    return find_secret_word(str_of(key)).first != std::string_view::npos;
}

Keys keys_under(py::handle key, Keys among) {
    if (!py::isinstance<py::str>(key)) return Keys::Settings;
    return text_keys_under(str_of(key), among);
}

namespace {

// What a key path "/devices/R1/credentials" says of the value at its end:
// whether a step on the way names a secret (steps that are names left
// out), and what the keys of the value are when it is a mapping.
struct PathRole {
    bool secret = false;
    Keys keys = Keys::Settings;
};

PathRole path_role(py::handle path) {
    std::string text = str_of(path);
    std::string_view rest(text);
    PathRole role;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view step = rest.substr(0, slash);
        if (!step.empty()) {
            if (role.keys == Keys::Settings && find_secret_word(step).first != std::string_view::npos) {
                role.secret = true;
            }
            role.keys = text_keys_under(step, role.keys);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return role;
}

}  // namespace

bool path_names_secret(py::handle path) { return path_role(path).secret; }

Keys path_keys(py::handle path) { return path_role(path).keys; }

std::vector<std::string> mask_secret_args(const std::vector<std::string>& argv) {
    auto is_option = [](std::string_view word) { return word.size() > 1 && word.front() == '-'; };
    auto is_secret = [](std::string_view name) { return find_secret_word(name).first != std::string_view::npos; };
    std::vector<std::string> out;
    out.reserve(argv.size());
    bool in_value = false;  // after an option naming a secret, until the next option word
    for (const auto& word : argv) {
        std::string_view w(word);
        if (in_value && !is_option(w)) {
            out.emplace_back(kSecretMask);
            continue;
        }
        in_value = false;
        auto eq = w.find('=');
        if (is_option(w) && eq != std::string_view::npos && is_secret(w.substr(0, eq))) {
            out.emplace_back(std::string(w.substr(0, eq + 1)) + std::string(kSecretMask));
            continue;
        }
        in_value = is_option(w) && is_secret(w);
        out.push_back(word);
    }
    return out;
}

bool may_hold_secret(std::string_view bytes) {
    if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") ||
        bytes.starts_with(std::string_view("\x00\x00\xfe\xff", 4)))
        return true;
    // A backslash may be an escape that spells such a key in quotes.
    if (bytes.find('\\') != std::string_view::npos) return true;
    return find_secret_word(bytes).first != std::string_view::npos;
}

py::object masked_copy(py::handle value, bool* masked, Keys keys) {
    Masker masker;
    py::object out = masker.copy(value, keys);
    if (masked != nullptr) *masked = masker.masked;
    return out;
}

std::string mask_all_values(std::string_view text) { return ValueMasker().run(text); }

namespace {

// What holds a value: a key naming a secret (everything below is one), or
// a key whose mapping has names (Names, TopologyNames) or settings (Plain)
// for keys, as Keys says.
enum Role { Plain, Names, TopologyNames, Secret };

Keys keys_of(Role role) {
    if (role == Names) return Keys::Names;
    if (role == TopologyNames) return Keys::TopologyNames;
    return Keys::Settings;
}

Role role_of(Keys keys) {
    if (keys == Keys::Names) return Names;
    if (keys == Keys::TopologyNames) return TopologyNames;
    return Plain;
}

// The role of what a key (text, or None when it is no text) holds in a
// mapping of `role`; an entry of a sequence has `role` with no key.
Role role_below(Role role, py::handle key) {
    if (role == Secret) return Secret;
    if (key.is_none()) return Plain;
    if (role == Plain && names_secret(key)) return Secret;
    return role_of(keys_under(key, keys_of(role)));
}

}  // namespace

void register_run_secrets(py::handle root) {
    Kinds kinds;
    // Each container is walked once in each role.
    std::vector<std::pair<py::handle, Role>> todo{{root, Plain}};
    std::unordered_set<PyObject*> seen[4];  // by Role
    py::list keep;                          // the snapshots, so that every handle stays alive
    while (!todo.empty()) {
        auto [value, role] = todo.back();
        todo.pop_back();
        Kind kind = kinds.of(value);
        if (kind == Kind::Leaf) {
            if (role == Secret) register_run_secret(value);
            continue;
        }
        if (role != Secret && kind != Kind::Mapping) role = Plain;
        if (!seen[role].insert(value.ptr()).second) continue;
        py::list items = entries(value, kind);
        keep.append(items);
        for (auto item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            todo.emplace_back(kv[1],
                              role_below(role, kind == Kind::Mapping ? py::object(kv[0]) : py::object(py::none())));
        }
    }
}

namespace {

// What a copy of YAML text changes: the stretch [first, last) of its text
// becomes '***' (the whole value of a key naming a secret, `anchor` kept
// when it has one); or, for a scalar whose text differs from its value,
// the whole copy is masked scalar by scalar when masking `value` changes
// it.
struct CopyEdit {
    std::size_t first, last;
    bool secret;
    py::object anchor_or_value;  // None for a secret without an anchor
};

struct CopyPlan {
    py::object text;
    std::vector<CopyEdit> edits;
};

constexpr const char* kCopyPlanCapsule = "bremlo.walks.CopyPlan";

constexpr std::string_view kSecretValue = "'***'";

bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The YAML events of a text, read one by one: each scalar under a key
// naming a secret is registered by its text and its value.  Each anchored
// node keeps what an alias of it stands for: its scalars, and the anchored
// nodes and aliases inside it by reference, so that aliases that nest
// (a "billion laughs" text) cost once each, however far they expand.
//
// Reading them, it also plans the copy of the text: the whole value of each
// key naming a secret becomes '***' (an anchor on a scalar kept), from the
// key's colon to the end of the value, so the rest of the text, comments
// and layout included, stays as the user wrote it.  A value that cannot be
// replaced so (an anchor inside it that an alias may use, a key with no
// colon) leaves the copy to be written from the loaded document.
class YamlTextSecrets {
   public:
    YamlTextSecrets()
        : yaml_(import("yaml")),
          resolver_(yaml_.attr("resolver").attr("Resolver")()),
          constructor_(yaml_.attr("constructor").attr("SafeConstructor")()),
          scalar_node_(yaml_.attr("ScalarNode")) {}

    void run(py::handle raw) {
        py::object loader = has_attr(yaml_, "CSafeLoader") ? yaml_.attr("CSafeLoader") : yaml_.attr("SafeLoader");
        py::object scalar = yaml_.attr("ScalarEvent"), alias = yaml_.attr("AliasEvent");
        py::object mapping = yaml_.attr("MappingStartEvent"), sequence = yaml_.attr("SequenceStartEvent");
        py::object collection_end = yaml_.attr("CollectionEndEvent");
        // The loaders refuse text nested deeper than the recursion limit, and
        // the parser's time grows with the square of the depth (a 100,000
        // levels deep text would take minutes): such text is read no deeper,
        // as text the parser refuses there.
        const auto limit = import("sys").attr("getrecursionlimit")().cast<std::size_t>();
        for (py::handle event : yaml_.attr("parse")(raw, py::arg("Loader") = loader)) {
            if (isinstance_of(event, scalar)) {
                on_scalar(event);
            } else if (isinstance_of(event, alias)) {
                on_alias(event);
            } else if (isinstance_of(event, mapping) || isinstance_of(event, sequence)) {
                if (open_.size() >= limit) raise(PyExc_RecursionError, "the YAML text nests too deep to read");
                open(event, isinstance_of(event, mapping));
            } else if (isinstance_of(event, collection_end)) {
                close(event);
            }
        }
    }

    // The copy's plan for `text`, the decoded form of what run() reads.
    void plan_copy(py::str text) {
        text_ = text;
        planning_ = true;
    }

    // The plan, held in a capsule, or None when the copy cannot be planned.
    py::object copy_plan() {
        if (!planning_) return py::none();
        auto plan = std::make_unique<CopyPlan>(CopyPlan{text_, std::move(edits_)});
        py::capsule held(plan.get(), kCopyPlanCapsule, [](PyObject* capsule) {
            delete static_cast<CopyPlan*>(PyCapsule_GetPointer(capsule, kCopyPlanCapsule));
        });
        plan.release();
        return held;
    }

   private:
    struct Open {
        bool mapping;
        Role role;
        bool key = false;      // the collection is a key of its mapping
        bool key_next = true;  // a mapping: the next node is a key
        Role value_role = Plain;
        py::object anchored;  // its record when it has an anchor, else None
        bool flow = false;
        std::size_t secret_key_end = 0;  // where the key naming a secret whose value comes next ends
    };

    // The whole value of a key naming a secret, being read.
    struct Masking {
        std::size_t depth;     // open_ entries when it began
        std::size_t from;      // its key's colon
        std::size_t last = 0;  // the end of what it holds, so far
    };

    // What an anchor stands for: [scalar events, records of anchored nodes
    // inside it].
    py::list new_record() {
        py::list record;
        record.append(py::list());
        record.append(py::list());
        all_records_.append(record);  // alive for the walk: registered_ holds their addresses
        return record;
    }

    // The role of the next node, and whether it is a key.  A key registers
    // nothing: a scalar one is judged by its text, a complex one holds
    // nothing to register.
    std::pair<Role, bool> next() const {
        if (open_.empty()) return {Plain, false};
        const Open& parent = open_.back();
        if (!parent.mapping) return {role_below(parent.role, py::none()), false};
        if (parent.key_next) return {Plain, true};
        return {parent.value_role, false};
    }

    // A node is done: in a mapping, a key is followed by its value.
    void done(bool key, Role value_role) {
        if (open_.empty() || !open_.back().mapping) return;
        open_.back().key_next = !key;
        open_.back().value_role = value_role;
    }

    void on_scalar(py::handle event) {
        auto [role, key] = next();
        if (key) {
            Role value_role = role_below(open_.back().role, event.attr("value"));
            if (planning_ && masking_) {
                if (!empty_scalar(event)) masking_->last = std::max(masking_->last, end_of(event));
            } else if (planning_) {
                if (value_role == Secret && open_.back().role != Secret) {
                    open_.back().secret_key_end = end_of(event);
                } else {
                    plan_scalar(event);
                }
            }
            done(true, value_role);
            return;
        }
        py::object anchor = event.attr("anchor");
        if (!anchor.is_none()) {
            py::list record = new_record();
            record[py::int_(0)].attr("append")(event);
            anchors_[anchor] = record;
        }
        if (!records_.empty()) records_.back()[py::int_(0)].attr("append")(event);
        if (role == Secret) register_scalar(event);
        if (planning_) {
            if (masking_) {
                if (!anchor.is_none()) {
                    give_up_plan();
                } else if (!empty_scalar(event)) {
                    masking_->last = std::max(masking_->last, end_of(event));
                }
            } else if (role == Secret) {
                begin_masking();
                if (masking_) {
                    // Nothing written at all: the colon alone is replaced.
                    std::size_t end = end_of(event);
                    bool nothing = empty_scalar(event) && index_of(event.attr("start_mark")) == end;
                    masking_->last = nothing ? masking_->from + 1 : end;
                    end_masking(anchor);
                }
            } else {
                plan_scalar(event);
            }
        }
        done(false, Plain);
    }

    void on_alias(py::handle event) {
        auto [role, key] = next();
        py::object anchor = event.attr("anchor");
        if (!key && anchors_.contains(anchor)) {
            py::object record = anchors_[anchor];
            if (!records_.empty()) records_.back()[py::int_(1)].attr("append")(record);
            if (role == Secret) register_record(record);
        }
        if (planning_ && !key) {
            if (masking_) {
                masking_->last = std::max(masking_->last, end_of(event));
            } else if (role == Secret) {
                begin_masking();
                if (masking_) {
                    masking_->last = end_of(event);
                    end_masking(py::none());
                }
            }
        }
        done(key, role_below(open_.empty() ? Plain : open_.back().role, py::none()));
    }

    void open(py::handle event, bool mapping) {
        auto [role, key] = next();
        py::object anchored = py::none();
        py::object anchor = event.attr("anchor");
        if (!key && !anchor.is_none()) {
            anchored = new_record();
            anchors_[anchor] = anchored;
            if (!records_.empty()) records_.back()[py::int_(1)].attr("append")(anchored);
            records_.push_back(anchored);
        }
        bool flow = planning_ && truthy(event.attr("flow_style"));
        if (planning_) {
            // An anchor in or on a value replaced whole: an alias of it would
            // find a text, or nothing.
            if (!anchor.is_none() && (masking_ || (role == Secret && !key))) {
                give_up_plan();
            } else if (!masking_ && role == Secret && !key) {
                begin_masking();
            }
        }
        open_.push_back({mapping, role, key, true, Plain, anchored, flow});
    }

    void close(py::handle event) {
        if (open_.empty()) return;
        bool key = open_.back().key;
        if (masking_) {
            // A block collection ends where what follows begins.
            if (open_.back().flow) masking_->last = std::max(masking_->last, end_of(event));
            if (open_.size() == masking_->depth + 1) end_masking(py::none());
        }
        if (!open_.back().anchored.is_none()) records_.pop_back();
        open_.pop_back();
        done(key, open_.empty() ? Plain : role_below(open_.back().role, py::none()));
    }

    // Every scalar an alias stands for, each anchored node once.
    void register_record(py::handle start) {
        std::vector<py::handle> todo{start};
        while (!todo.empty()) {
            py::handle record = todo.back();
            todo.pop_back();
            if (!registered_.insert(record.ptr()).second) continue;
            for (py::handle event : py::reinterpret_borrow<py::list>(record[py::int_(0)])) register_scalar(event);
            for (py::handle inner : py::reinterpret_borrow<py::list>(record[py::int_(1)])) todo.push_back(inner);
        }
    }

    // By the text the file shows, and by its value's printed forms (a
    // date, a number, "True" or "None" for `true` or `null`).  A scalar
    // written shorter than the bound registers neither: `~` or `yes` is no
    // secret anyone could find in text.
    void register_scalar(py::handle event) {
        py::object text = event.attr("value");
        if (py::len(text) < kMinRunSecretLength) return;
        register_run_secret(text);
        guard_ordinary(
            [&] {
                py::object tag = event.attr("tag");
                if (tag.is_none() || py::str(tag).equal(py::str("!"))) {
                    tag = resolver_.attr("resolve")(scalar_node_, text, event.attr("implicit"));
                }
                py::object node = scalar_node_(tag, text, py::arg("style") = event.attr("style"));
                py::object value = constructor_.attr("construct_object")(node);
                // A boolean or a null is registered only here, where the
                // file shows it written at length.
                register_run_secret(value.is_none() || PyBool_Check(value.ptr()) ? py::str(value) : value);
            },
            [](py::object) {});
    }

    // ------------------------------------------------------ the copy's plan

    static std::size_t index_of(py::handle mark) { return mark.attr("index").cast<std::size_t>(); }
    static std::size_t end_of(py::handle event) { return index_of(event.attr("end_mark")); }

    // A plain scalar with nothing written (a null): it takes its place from
    // what follows.
    static bool empty_scalar(py::handle event) {
        py::object style = event.attr("style");
        return py::len(event.attr("value")) == 0 && (style.is_none() || py::len(style) == 0);
    }

    Py_UCS4 at(std::size_t i) const { return PyUnicode_READ_CHAR(text_.ptr(), static_cast<Py_ssize_t>(i)); }
    std::size_t text_size() const { return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text_.ptr())); }

    // The colon after a key that ends at `from`, past blanks and comments;
    // npos when something else comes first.
    std::size_t colon_after(std::size_t from) const {
        std::size_t i = from;
        while (i < text_size()) {
            Py_UCS4 c = at(i);
            if (c == ':') return i;
            if (c == '#' && i > from && is_blank(at(i - 1))) {
                while (i < text_size() && at(i) != '\n' && at(i) != '\r') ++i;
                continue;
            }
            if (!is_blank(c)) break;
            ++i;
        }
        return std::string_view::npos;
    }

    // The end of a stretch without the line breaks and indentation that a
    // block scalar's end takes in.
    std::size_t trimmed(std::size_t last, std::size_t floor) const {
        while (last > floor && is_blank(at(last - 1))) --last;
        return last;
    }

    // The copy cannot be planned: it is written from the loaded document.
    void give_up_plan() {
        planning_ = false;
        masking_.reset();
        edits_.clear();
    }

    void begin_masking() {
        std::size_t colon = colon_after(open_.back().secret_key_end);
        if (colon == std::string_view::npos) {
            give_up_plan();
            return;
        }
        masking_ = Masking{open_.size(), colon, colon + 1};
    }

    void end_masking(py::handle anchor) {
        std::size_t last = trimmed(masking_->last, masking_->from + 1);
        edits_.push_back({masking_->from, last, true, py::reinterpret_borrow<py::object>(anchor)});
        masking_.reset();
    }

    // Whether the text's stretch [first, last) is `value`.
    bool same_text(std::size_t first, std::size_t last, PyObject* value) const {
        if (last - first != static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))) return false;
        for (std::size_t i = first; i < last; ++i) {
            if (at(i) != PyUnicode_READ_CHAR(value, static_cast<Py_ssize_t>(i - first))) return false;
        }
        return true;
    }

    // A scalar whose text in the file is not its value (quotes, escapes,
    // folded lines, a block scalar) is noted, so that the copy is masked
    // scalar by scalar if masking its value changes it: a secret written
    // otherwise there would not be found in the text.
    void plan_scalar(py::handle event) {
        py::object value = event.attr("value");
        py::object style = event.attr("style");
        bool plain = style.is_none() || py::len(style) == 0;
        PyObject* v = value.ptr();
        if (plain) {
            // On one line, a plain scalar is written as its value.
            bool one_line = true;
            for (Py_ssize_t i = 0; one_line && i < PyUnicode_GET_LENGTH(v); ++i) {
                Py_UCS4 c = PyUnicode_READ_CHAR(v, i);
                one_line = c != ' ' && c != '\n';
            }
            if (one_line) return;
        }
        std::size_t end = end_of(event);
        std::size_t first = index_of(event.attr("start_mark"));
        if (!event.attr("anchor").is_none() || !event.attr("tag").is_none())
            first = past_yaml_properties(text_, first, end);
        // The text between the quotes of a quoted one; a block scalar never
        // reads as its text.
        Py_UCS4 quote = !plain && first < end ? at(first) : 0;
        bool quoted = (quote == '\'' || quote == '"') && end - first >= 2;
        if ((plain || quoted) && same_text(quoted ? first + 1 : first, quoted ? end - 1 : end, v)) return;
        edits_.push_back({first, trimmed(end, first), false, value});
    }

    py::object yaml_, resolver_, constructor_, scalar_node_;
    std::vector<Open> open_;
    std::vector<py::object> records_;  // the records of the open anchored collections
    py::dict anchors_;                 // anchor: its record, as last defined
    py::list all_records_;
    std::unordered_set<PyObject*> registered_;  // records whose scalars are registered

    bool planning_ = false;
    py::object text_;
    std::vector<CopyEdit> edits_;
    std::optional<Masking> masking_;
};

}  // namespace

void register_yaml_text_secrets(py::handle raw) {
    if (PyBytes_Check(raw.ptr()) && !may_hold_secret(py::cast<std::string_view>(raw))) return;
    // Text the parser refuses registers what came before the fault; the
    // loaders report the fault.
    guard_ordinary([&] { YamlTextSecrets().run(raw); }, [](py::object) {});
}

py::object scan_yaml_text(py::bytes raw) {
    std::string_view bytes = raw;
    YamlTextSecrets scan;
    // Indexes are in characters of the text as decoded; a byte-order mark
    // is counted by one parser and not by the other.
    py::object text = guard_ordinary([&] { return py::object(raw.attr("decode")("utf-8")); },
                                     [](py::object) { return py::object(py::none()); });
    if (!text.is_none() && !bytes.starts_with("\xef\xbb\xbf")) scan.plan_copy(text);
    bool parsed = guard_ordinary(
        [&] {
            scan.run(raw);
            return true;
        },
        [](py::object) { return false; });
    return parsed ? scan.copy_plan() : py::object(py::none());
}

py::bytes planned_copy(py::handle capsule, const std::function<py::bytes(py::bytes)>& otherwise) {
    const CopyPlan& plan = *static_cast<const CopyPlan*>(PyCapsule_GetPointer(capsule.ptr(), kCopyPlanCapsule));
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list pieces;
    py::str secret_value(": " + std::string(kSecretValue));
    // A scalar the file writes otherwise than its value (quoted, escaped,
    // folded) shows a secret that its text may not: such a copy is masked
    // scalar by scalar.
    bool written_otherwise = false;
    std::size_t at = 0;
    auto piece = [&](std::size_t first, std::size_t last) {
        py::object part = py::reinterpret_steal<py::object>(
            PyUnicode_Substring(plan.text.ptr(), static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last)));
        if (!part) throw py::error_already_set();
        pieces.append(part);
    };
    for (const CopyEdit& edit : plan.edits) {
        if (!edit.secret) {
            written_otherwise = written_otherwise || !mask_text(edit.anchor_or_value).is(edit.anchor_or_value);
            continue;
        }
        piece(at, edit.first);
        pieces.append(edit.anchor_or_value.is_none()
                          ? py::object(secret_value)
                          : py::object(py::str(": &{} {}").format(edit.anchor_or_value, kSecretValue)));
        at = edit.last;
    }
    piece(at, static_cast<std::size_t>(PyUnicode_GET_LENGTH(plan.text.ptr())));
    py::bytes copy = py::str("").attr("join")(pieces).attr("encode")("utf-8");
    // A secret found nowhere else in the text is masked by now; one found
    // elsewhere (a key, a comment, another value) is masked where it stands
    // as a value or in a comment.  Where the text cannot give the copy so,
    // the copy is written otherwise.
    if (!written_otherwise && mask_bytes(copy).is(copy)) return copy;
    if (std::optional<py::bytes> masked = masked_in_place(copy)) return *masked;
    return otherwise(plan.text.attr("encode")("utf-8"));
}

std::optional<py::object> safe_loaded(py::handle text) {
    py::object yaml = import("yaml");
    py::object loader = has_attr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
    return guard_ordinary(
        [&] { return std::optional<py::object>(yaml.attr("load")(text, py::arg("Loader") = loader)); },
        [](py::object) { return std::optional<py::object>(); });
}

void register_yaml_file_secrets(py::handle path) {
    guard_ordinary(
        [&] {
            py::object os = import("os");
            // Only a regular file is read: a pipe or a device would block.
            if (!truthy(import("stat").attr("S_ISREG")(os.attr("stat")(path).attr("st_mode")))) return;
            register_yaml_text_secrets(read_file_bytes(path));
        },
        [](py::object) {});
}

void check_document(py::handle root, py::handle origin) {
    Expansion expansion(origin, true);
    expansion.count(root);
}

py::object depth_error_naming(const py::error_already_set& e, py::handle origin) {
    if (!e.matches(PyExc_RecursionError)) return py::none();
    py::str text(e.value());
    if (!truthy(text.attr("startswith")("maximum recursion depth exceeded"))) return py::none();
    return builtin("RecursionError")(
        py::str("{}: the YAML document nests too deep to be processed ({})").format(origin, text));
}

py::object printable_masked(py::handle value, py::handle origin, Keys keys) {
    py::object masked = masked_copy(value, nullptr, keys);
    Expansion expansion(origin, false);
    expansion.count(masked);
    return masked;
}

}  // namespace bremlo
