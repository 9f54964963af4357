// Walks over user data.  Loaded YAML is a graph, not a tree: aliases share
// nodes and can make cycles.  These walks keep a memo of the containers
// they have seen, by identity, so a shared node costs once and a cycle ends;
// where output must expand, they bound it and name the file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interop.hpp"

namespace bremlo {

inline constexpr std::string_view kSecretMask = "***";

// The most values a document may stand for once its aliases are expanded
// (each use of an alias counts its whole subtree again).
inline constexpr std::size_t kMaxExpandedValues = 1'000'000;

// True for a text key naming a password, secret or token: one of its
// words, split at every character that is neither a letter nor a digit, at
// changes of case and between letters and digits, is password, passwd,
// secret or token, or its plural, in any case (`enable_password`,
// `auth-token`, `clientSecret`; not `tokenizer`).
bool names_secret(py::handle key);

// What the keys of a mapping are: settings, names (of devices, cleaners,
// servers, images...), or a testbed topology's names: its device names and
// `links`, which holds the names of its links.
enum class Keys { Settings, Names, TopologyNames };

// What the keys of the mapping held by `key` are, in a mapping whose keys
// are `among`.  Among settings, `devices`, `interfaces`, `cleaners`,
// `images` and the like hold names, `topology` a topology's names; names
// are never judged to name a secret.  A name holds settings (a device called
// `links` or `images` has its own), but for `links` among a topology's
// names.
Keys keys_under(py::handle key, Keys among = Keys::Settings);

// names_secret for a key path "/devices/R1/credentials/default/password":
// true when a step names a secret, steps that are names left out.
bool path_names_secret(py::handle path);

// What the keys of the mapping at the end of such a path are.
Keys path_keys(py::handle path);

// A copy of a command line with the values of options naming a password,
// secret or token shown as "***": "-opt a b" (up to the next option word)
// and "-opt=a" alike.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& argv);

// Whether raw file bytes may hold such a key: a cheap scan, any case.
// Text in a wide encoding (a UTF-16/32 byte-order mark) always may.
bool may_hold_secret(std::string_view bytes);

// A copy for logs and records: mappings become dicts, lists and tuples
// lists, values under keys naming a secret become "***", and text holding a
// run secret or a URL password is masked (run_secrets.hpp).  A node shared
// in `value` is shared in the copy, and a cycle stays a cycle.  `masked`,
// when given, is set when anything was masked.  `keys`: what the keys of
// value are when it is a mapping (keys_under of the key that holds it).
py::object masked_copy(py::handle value, bool* masked = nullptr, Keys keys = Keys::Settings);

// Registers as run secrets (run_secrets.hpp) the values held by keys naming
// a secret, at any depth below them; each container is walked once.
void register_run_secrets(py::handle root);

// The same for YAML text (bytes or str) as a file holds it, each scalar by
// the text it shows there and by its value's str(): a password that YAML
// reads as a date, a number, a boolean or a null shows in the file
// otherwise than its value does.  A scalar written shorter than
// kMinRunSecretLength registers nothing.  Text that cannot be parsed
// registers what comes before the fault; so does text nested deeper than
// the interpreter's recursion limit, read no deeper than that.
void register_yaml_text_secrets(py::handle raw);

// register_yaml_text_secrets for the bytes of an input that is copied into
// the run directory, also planning that copy: the whole value of each key
// naming a secret becomes '***', and the rest of the text stays as it is.
// The plan, or None when the copy is to be written otherwise (the text does
// not parse, is not UTF-8, or holds an anchor inside such a value).
py::object scan_yaml_text(py::bytes raw);

// The copy a plan of scan_yaml_text gives, masked by the run's secrets as
// they are now: a secret found elsewhere than in the values replaced (a
// key, a comment, another value, one the file writes quoted or folded) is
// masked where it stands (masked_yaml_text).  When the text cannot give
// the copy so, the copy is otherwise(the input's bytes).
py::bytes planned_copy(py::handle plan, const std::function<py::bytes(py::bytes)>& otherwise);

// The document that YAML text (or bytes) loads into with the safe loader,
// or nothing when it does not load.
std::optional<py::object> safe_loaded(py::handle text);

// YAML text with every run secret and URL password masked where it stands
// as a value (a key among them), inside one or in a comment, and nowhere
// in the text's layout (indentation, indicators): a scalar that shows one
// is written again quoted, its secret masked, a key so that it stays
// distinct from the other keys of its mapping (distinct_keys).  The same
// object when nothing shows a secret; nothing when the text cannot be
// masked so (it does not parse, or an anchor, alias or tag name shows a
// secret).
std::optional<py::object> masked_yaml_text(py::str text);

// YAML bytes in UTF-8 masked so (masked_yaml_text): `raw` itself when
// nothing there shows a secret; nothing when they cannot be masked so or
// the result would not load.
std::optional<py::bytes> masked_in_place(py::bytes raw);

// The keys of one mapping with those that show a secret masked (`masked`
// holds each key's masked form, or null where it shows none): a masked key
// that meets another key of the mapping, masked or not, is numbered, '***'
// then '***2', so that no two keys become one.  Every copy names them so.
std::vector<py::object> distinct_keys(const std::vector<py::object>& keys, const std::vector<py::object>& masked);

// In YAML text (a str, read by character), where the anchor or tag that
// begins at `i` ends (a verbatim tag !<...> whole), and where a node's own
// text begins past its anchor, tag and a comment between them.
std::size_t yaml_property_end(py::handle text, std::size_t i, std::size_t end);
std::size_t past_yaml_properties(py::handle text, std::size_t i, std::size_t end);

// Text as a YAML quoted scalar on one line: single-quoted when all of it
// prints, else double-quoted with escapes.
py::str yaml_quoted(py::handle text);

// register_yaml_text_secrets for the regular file at `path`; one that
// cannot be read is left to the loaders, which report it.
void register_yaml_file_secrets(py::handle path);

// YAML text that cannot be parsed with every value masked: keys, comments,
// indicators and layout stay, so the user can still find what is wrong;
// inside what a key naming a secret holds, keys are masked too.
std::string mask_all_values(std::string_view text);

// Refuses a loaded document that contains itself (RecursionError) or whose
// aliases expand past kMaxExpandedValues values (ValueError); both name
// `origin` and the key where it happens.
void check_document(py::handle root, py::handle origin);

// A document nested no deeper than the interpreter's recursion limit passes
// the loaders, yet a walk that recurses (a deep copy, printing, dumping) may
// still run out of depth on it.  The interpreter's bare RecursionError out
// of body is raised again naming `origin`, chained to it, so that such an
// error says which file it is about.  Anything else passes as it is.
template <typename Body>
auto naming_origin_of_depth_error(py::handle origin, Body&& body) -> decltype(body());

// The RecursionError naming `origin` that stands for `e`, or None when `e`
// is not the interpreter's bare one.
py::object depth_error_naming(const py::error_already_set& e, py::handle origin);

// The masked copy of value, to be printed (pformat) for a log or a message;
// a value that would print more than kMaxExpandedValues values is refused
// (ValueError naming `origin`).  A cycle prints once, as repr does.
py::object printable_masked(py::handle value, py::handle origin, Keys keys = Keys::Settings);

template <typename Body>
auto naming_origin_of_depth_error(py::handle origin, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        py::object named = depth_error_naming(e, origin);
        if (named.is_none()) throw;
        raise_from(named, e.value());
    }
}

}  // namespace bremlo
