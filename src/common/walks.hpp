// Walks over user data.  Loaded YAML is a graph, not a tree: aliases share
// nodes and can make cycles.  These walks keep a memo of the containers
// they have seen, by identity, so a shared node costs once and a cycle ends;
// where output must expand, they bound it and name the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "interop.hpp"

namespace bremlo {

inline constexpr std::string_view kSecretMask = "***";

// The most values a document may stand for once its aliases are expanded
// (each use of an alias counts its whole subtree again).
inline constexpr std::size_t kMaxExpandedValues = 1'000'000;

// True for a text key naming a password, secret or token (any case).
bool names_secret(py::handle key);

// Whether raw file bytes may hold such a key: a cheap scan, any case.
// Text in a wide encoding (a UTF-16/32 byte-order mark) always may.
bool may_hold_secret(std::string_view bytes);

// Whether YAML text may nest deep enough to overflow the stack of the
// compiled parser, which recurses without a bound: its nesting is at most
// its deepest open flow brackets plus its longest line (block levels need a
// column or an indicator each).  Such text is parsed by the pure-Python parser, which
// raises RecursionError instead.
bool may_nest_deeply(std::string_view bytes);

// A copy for logs and records: mappings become dicts, lists and tuples
// lists, and values under keys naming a secret become "***".  A node shared
// in `value` is shared in the copy, and a cycle stays a cycle.  `masked`,
// when given, is set when any value was masked.
py::object masked_copy(py::handle value, bool* masked = nullptr);

// The text with what follows every key naming a secret masked, line by
// line (for a file that cannot be parsed).  A key with no value on its line
// masks the lines indented below it.
std::string mask_secret_lines(std::string_view text);

// Refuses a loaded document that contains itself (RecursionError) or whose
// aliases expand past kMaxExpandedValues values (ValueError); both name
// `origin` and the key where it happens.
void check_document(py::handle root, py::handle origin);

// The masked copy of value, to be printed (pformat) for a log or a message;
// a value that would print more than kMaxExpandedValues values is refused
// (ValueError naming `origin`).  A cycle prints once, as repr does.
py::object printable_masked(py::handle value, py::handle origin);

}  // namespace bremlo
