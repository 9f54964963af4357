// The run's secrets: every value found under a key naming a password,
// secret or token, wherever it travels afterwards (a %{testbed...} reference
// copies it under a key that names nothing).  Like a CI system's registered
// secrets, each is masked wherever it appears as a whole value or inside
// text: log records, copies, the report, the mail, env.txt.
//
// The registry belongs to the interpreter, not to one plug-in module (each
// links its own copy of this library), and a forked process (a device
// worker, the bring-up worker) inherits it as it stands at the fork.
#pragma once

#include <cstddef>
#include <memory>

#include "interop.hpp"
#include "secret_matcher.hpp"

namespace bremlo {

// Values shorter than this are not registered: masking them would garble
// ordinary text.
inline constexpr std::size_t kMinRunSecretLength = 4;

// Registers one value: text as it is, any other scalar (a number, a date, a
// time, bytes) by its str() and its repr(), bytes also by the text they
// hold; None, booleans and forms shorter than kMinRunSecretLength are
// skipped.
void register_run_secret(py::handle value);

// Starts a new run with no registered secret.
void forget_run_secrets();

// Whether any secret is registered.
bool have_run_secrets();

// The live registry: a dict whose keys are the texts masked (each secret
// and the escaped forms repr and JSON give it).
py::dict run_secret_forms();

// Text with every registered secret and the password part of every URL
// ("http://user:***@proxy:3128") masked; text needing no change comes back
// as the same object.  Anything else is returned as it is.
py::object mask_text(py::handle text);

// The same for raw bytes (a copied file): the secrets as UTF-8.
py::bytes mask_bytes(py::handle raw);

// A matcher and the secrets it reads, kept alive beside it: the texts, or
// for bytes their UTF-8 where that is not the text's own storage.
struct HeldMatcher {
    py::list held;
    SecretMatcher matcher;
};

// A matcher of texts (an iterable; what is not text is skipped), for text
// or, with the texts as UTF-8, for bytes.
std::unique_ptr<HeldMatcher> matcher_of(py::handle texts, bool as_bytes);

// `value` (text or bytes, as the matcher was made for) with each stretch
// the matcher covers as "***"; the same object when there is none.
py::object masked_by(const SecretMatcher& matcher, py::handle value);

// At most `limit` characters of a text for a log line or a mail
// (bounded_text), masked before it is cut: a secret cut in two would escape
// the masking of the log record.
py::str masked_bounded_text(py::handle text, Py_ssize_t limit);

// The whole content of the file at `path`, as bytes.
py::bytes read_file_bytes(py::handle path);

// Writes `data` (bytes) to `path` under a hidden name beside it and renames
// it when complete: the run directory, which is archived and uploaded,
// never holds a half-written or unmasked file.
void replace_file(py::handle path, py::handle data);

// Log records are masked as they are made (logging's record factory), for
// every logger and handler of the process and of the processes it forks.
// Installing again changes nothing.
void install_log_masking();

}  // namespace bremlo
