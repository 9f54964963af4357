// YAML text the user gave, read by the orchestrator itself (the copies of
// the run directory and inputs fetched from a URL).  The compiled parser
// recurses without a bound, so the nesting is measured before it sees the
// text; a parse error names the file with line, column and character.
#include <algorithm>
#include <optional>
#include <vector>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

// An upper bound of the nesting, from the bytes alone, so that most files
// are never scanned.  Block levels need a column each (two for a list at
// its key's indent).  A bracket closed on its own line with no quote or
// "#" between is in the same place as its opener (both text of a comment or
// a quoted value, or both a collection that nests no further than the line
// is long); every other opening bracket may open a level.
std::size_t depth_bound(std::string_view bytes) {
    std::size_t longest = 0, line = 0, unclosed = 0, open_here = 0;
    for (char c : bytes) {
        if (c == '\n') {
            longest = std::max(longest, line);
            line = 0;
            unclosed += open_here;
            open_here = 0;
            continue;
        }
        ++line;
        if (c == '[' || c == '{') {
            ++open_here;
        } else if ((c == ']' || c == '}') && open_here > 0) {
            --open_here;
        } else if (c == '"' || c == '\'' || c == '#') {
            // Nothing before a quote or "#" matches what follows it.
            unclosed += open_here;
            open_here = 0;
        }
    }
    return unclosed + open_here + 3 * std::max(longest, line) + 2;
}

py::object compiled_loader(py::handle yaml) {
    return has_attr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
}

// How deep the collections nest, counted exactly on the scanner's tokens
// (the scanner does not recurse); counting stops once `limit` is passed.  A
// list at its key's indent opens a level without a token of its own.
std::size_t nesting_depth(py::handle yaml, py::handle raw, std::size_t limit) {
    if (depth_bound(py::cast<std::string_view>(raw)) <= limit) return 0;
    enum Open : char { BlockMapping, BlockSequence, Flow, ListAtKeyIndent };
    auto type_of = [&](const char* name) { return yaml.attr(name).ptr(); };
    PyObject* block_mapping = type_of("BlockMappingStartToken");
    PyObject* block_sequence = type_of("BlockSequenceStartToken");
    PyObject* flow_mapping = type_of("FlowMappingStartToken");
    PyObject* flow_sequence = type_of("FlowSequenceStartToken");
    PyObject* block_entry = type_of("BlockEntryToken");
    PyObject* key = type_of("KeyToken");
    PyObject* block_end = type_of("BlockEndToken");
    PyObject* flow_mapping_end = type_of("FlowMappingEndToken");
    PyObject* flow_sequence_end = type_of("FlowSequenceEndToken");

    std::vector<Open> stack;
    std::size_t deepest = 0;
    for (py::handle token : yaml.attr("scan")(raw, py::arg("Loader") = compiled_loader(yaml))) {
        auto* kind = reinterpret_cast<PyObject*>(Py_TYPE(token.ptr()));
        if (!stack.empty() && stack.back() == ListAtKeyIndent && (kind == key || kind == block_end)) {
            stack.pop_back();  // the list at its key's indent has ended
        }
        std::optional<Open> opened;
        if (kind == block_mapping) {
            opened = BlockMapping;
        } else if (kind == block_sequence) {
            opened = BlockSequence;
        } else if (kind == flow_mapping || kind == flow_sequence) {
            opened = Flow;
        } else if (kind == block_entry && !stack.empty() && stack.back() == BlockMapping) {
            opened = ListAtKeyIndent;
        }
        if (opened) {
            stack.push_back(*opened);
            deepest = std::max(deepest, stack.size());
            if (deepest > limit) break;
        } else if ((kind == block_end || kind == flow_mapping_end || kind == flow_sequence_end) && !stack.empty()) {
            stack.pop_back();
        }
    }
    return deepest;
}

// A mark naming the file as given, without the snippet of the failed line
// (which may hold a password).
py::object plain_mark(py::handle yaml, py::handle mark, py::handle origin) {
    if (mark.is_none()) return py::none();
    return yaml.attr("Mark")(origin, mark.attr("index"), mark.attr("line"), mark.attr("column"), py::none(),
                             py::none());
}

// A ReaderError (bytes that are not text, a forbidden character) as a
// marked error with the line and column of its position.
py::object reader_error(py::handle yaml, py::handle raw, py::handle origin, py::handle exc) {
    py::object problem = py::str(exc).attr("split")("\n", 1)[py::int_(0)];
    py::object position = exc.attr("position");
    py::object before = raw[py::slice(py::int_(0), position, py::none())];
    if (PyUnicode_Check(exc.attr("character").ptr())) {
        // A character position: counted in the decoded text.
        py::object text = raw.attr("decode")("utf-8", "surrogateescape");
        before = text[py::slice(py::int_(0), position, py::none())];
    }
    py::object newline = PyBytes_Check(before.ptr()) ? py::object(py::bytes("\n")) : py::object(py::str("\n"));
    py::object line = before.attr("count")(newline);
    py::object column = py::int_(py::len(before)) - before.attr("rfind")(newline) - py::int_(1);
    py::object mark = yaml.attr("Mark")(origin, position, line, column, py::none(), py::none());
    return yaml.attr("MarkedYAMLError")(py::arg("problem") = problem, py::arg("problem_mark") = mark);
}

// A parser message with the file's text it quotes left out (an alias or tag
// name may be a password written where it is read as one); a single
// character and a token name ('<stream end>') stay.
py::object without_file_text(py::handle message) {
    if (!PyUnicode_Check(message.ptr())) return py::reinterpret_borrow<py::object>(message);
    py::object re = import("re");
    py::object one_character = re.attr("compile")(R"(\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.))");
    py::cpp_function keep([one_character](py::object match) -> py::object {
        py::str inner = match.attr("group")(1);
        if (py::len(inner) <= 1 || truthy(inner.attr("startswith")("<")) ||
            !one_character.attr("fullmatch")(inner).is_none()) {
            return match.attr("group")(0);
        }
        return py::str("'...'");
    });
    return re.attr("sub")(R"('((?:[^'\\\n]|\\.)*)')", keep, message);
}

// The error of a text that failed to load, naming `origin` with line and
// column.  The pure-Python parser says more (the offending character, the
// alias name), so the text is read again with it; errors are rare, so the
// good path never pays for it.  Its composer recurses, so a text too deep
// for it is read for its events alone, and those no deeper than `limit`:
// its scanner's cost at each token grows with the depth.
py::object named_error(py::handle yaml, py::handle raw, py::handle origin, py::object error, std::size_t limit) {
    py::object found = error;
    py::object reader_error_type = yaml.attr("reader").attr("ReaderError");
    py::object marked_type = yaml.attr("MarkedYAMLError");
    py::object collection_start = yaml.attr("CollectionStartEvent");
    py::object collection_end = yaml.attr("CollectionEndEvent");
    for (const char* step : {"compose", "parse"}) {
        try {
            py::object result = yaml.attr(step)(raw, py::arg("Loader") = yaml.attr("SafeLoader"));
            if (std::string_view(step) == "parse") {
                std::size_t depth = 0;
                for (py::handle event : result) {
                    if (isinstance_of(event, collection_start)) {
                        if (++depth > limit) break;
                    } else if (isinstance_of(event, collection_end) && depth > 0) {
                        --depth;
                    }
                }
            }
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_RecursionError)) continue;
            if (!matches_any(e, {reader_error_type, marked_type})) throw;
            found = e.value();
            break;
        }
    }
    if (isinstance_of(found, reader_error_type)) return reader_error(yaml, raw, origin, found);
    if (isinstance_of(found, marked_type)) {
        found.attr("context_mark") = plain_mark(yaml, found.attr("context_mark"), origin);
        found.attr("problem_mark") = plain_mark(yaml, found.attr("problem_mark"), origin);
        found.attr("context") = without_file_text(found.attr("context"));
        found.attr("problem") = without_file_text(found.attr("problem"));
    }
    return found;
}

}  // namespace

py::object parse_user_yaml(py::handle raw, py::handle origin) {
    py::object yaml = import("yaml");
    auto limit = import("sys").attr("getrecursionlimit")().cast<std::size_t>();
    try {
        if (nesting_depth(yaml, raw, limit) > limit) {
            raise(PyExc_RecursionError,
                  str_of(str_format("{}: the YAML text nests deeper than the interpreter's recursion limit ({} levels)",
                                    origin, limit)));
        }
        return yaml.attr("load")(raw, py::arg("Loader") = compiled_loader(yaml));
    } catch (py::error_already_set& e) {
        if (e.matches(yaml.attr("YAMLError"))) raise_from(named_error(yaml, raw, origin, e.value(), limit), py::none());
        // A tagged value its type refuses (!!int on a word): the message of
        // the refusal quotes the value, which may be a password.
        if (!matches_any(e, {PyExc_ValueError, PyExc_TypeError, PyExc_LookupError, PyExc_AttributeError})) throw;
        py::str problem = str_format("a tagged value of \"{}\" could not be read ({})", origin,
                                     py::type::of(e.value()).attr("__name__"));
        raise_from(yaml.attr("constructor").attr("ConstructorError")(py::none(), py::none(), problem, py::none()),
                   py::none());
    }
}

}  // namespace bremlo::purvane_main
