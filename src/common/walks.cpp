#include "walks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bremlo {

namespace {

constexpr std::array<std::string_view, 3> kSecretWords = {"password", "secret", "token"};

bool same_letter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Position of the first word naming a secret in text (any case), and its
// length; npos when there is none.
std::pair<std::size_t, std::size_t> find_secret_word(std::string_view text) {
    std::size_t best = std::string_view::npos, length = 0;
    for (auto word : kSecretWords) {
        auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), same_letter);
        auto pos = static_cast<std::size_t>(it - text.begin());
        if (it != text.end() && pos < best) {
            best = pos;
            length = word.size();
        }
    }
    return {best, length};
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

// The masked copy; the memo maps each walked container to its copy.
class Masker {
   public:
    py::object copy(py::handle value) {
        Kind kind = kinds_.of(value);
        if (kind == Kind::Leaf) return py::reinterpret_borrow<py::object>(value);
        PyObject* p = value.ptr();
        if (auto it = memo_.find(p); it != memo_.end()) return it->second;
        Depth::Level level(depth_);
        keep_.append(value);
        if (kind == Kind::Mapping) {
            py::dict out;
            memo_.emplace(p, out);
            for (auto item : entries(value, kind)) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                if (names_secret(kv[0])) {
                    masked = true;
                    out[kv[0]] = py::str(std::string(kSecretMask));
                } else {
                    out[kv[0]] = copy(kv[1]);
                }
            }
            return out;
        }
        py::list out;
        memo_.emplace(p, out);
        for (auto item : value) out.append(copy(item));
        return out;
    }

    bool masked = false;

   private:
    Kinds kinds_;
    Depth depth_;
    py::list keep_;
    std::unordered_map<PyObject*, py::object> memo_;
};

// ----------------------------------------------------------- text lines --

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

bool is_key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '"' || c == '\'';
}

// Where the value of the key holding the word at `at` begins: past the rest
// of the key, and past its ':' or '=' when there is one.
std::size_t value_start(std::string_view line, std::size_t at) {
    while (at < line.size() && is_key_char(line[at])) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && (line[at] == ':' || line[at] == '=')) ++at;
    return at;
}

}  // namespace

bool names_secret(py::handle key) {
    if (!py::isinstance<py::str>(key)) return false;
    return find_secret_word(str_of(key)).first != std::string_view::npos;
}

bool may_hold_secret(std::string_view bytes) {
    if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") ||
        bytes.starts_with(std::string_view("\x00\x00\xfe\xff", 4)))
        return true;
    // A backslash may be an escape that spells such a key in quotes.
    if (bytes.find('\\') != std::string_view::npos) return true;
    return find_secret_word(bytes).first != std::string_view::npos;
}

bool may_nest_deeply(std::string_view bytes) {
    constexpr std::size_t kSafeDepth = 2000;
    // Only the brackets still open count: a long file of flat flow lists
    // nests no deeper than one of them.
    std::size_t depth = 0, deepest = 0, longest = 0, line = 0;
    for (char c : bytes) {
        if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        line = c == '\n' ? 0 : line + 1;
        longest = std::max(longest, line);
    }
    return deepest + longest > kSafeDepth;
}

py::object masked_copy(py::handle value, bool* masked) {
    Masker masker;
    py::object out = masker.copy(value);
    if (masked != nullptr) *masked = masker.masked;
    return out;
}

std::string mask_secret_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    constexpr std::size_t kNoBlock = std::string_view::npos;
    std::size_t block = kNoBlock;  // indent of a secret key whose value follows below it
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        std::string_view newline = end == std::string_view::npos ? std::string_view() : text.substr(end, 1);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::size_t indent = indent_of(line);
        if (block != kNoBlock && (is_blank(line) || indent > block)) {
            out.append(line.substr(0, indent)).append(is_blank(line) ? "" : kSecretMask).append(newline);
            continue;
        }
        block = kNoBlock;
        auto [at, length] = find_secret_word(line);
        if (at == std::string_view::npos) {
            out.append(line).append(newline);
            continue;
        }
        std::size_t start = value_start(line, at + length);
        std::string_view rest = line.substr(start);
        out.append(line.substr(0, start));
        if (is_blank(rest) || rest.find_first_of("|>") == rest.find_first_not_of(" \t")) block = indent;
        if (!is_blank(rest)) out.append(" ").append(kSecretMask);
        out.append(newline);
    }
    return out;
}

void check_document(py::handle root, py::handle origin) {
    Expansion expansion(origin, true);
    expansion.count(root);
}

py::object printable_masked(py::handle value, py::handle origin) {
    py::object masked = masked_copy(value);
    Expansion expansion(origin, false);
    expansion.count(masked);
    return masked;
}

}  // namespace bremlo
