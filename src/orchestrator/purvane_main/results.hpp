// Run-results helpers shared by the phase and results sources of
// purvane_main: the task-table text and the mail to the invoking user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

// Text shown when a task table has nothing to show.
inline constexpr const char* kEmptyTable = "Empty - did something go wrong?";

// What the log and the mail say of a log-archive upload that succeeded with
// a reply naming no log viewer link.
inline constexpr const char* kUploadedWithoutLink =
    "Log archive successfully uploaded; the reply holds no log viewer link.";

// The log viewer link of a successful log-archive reply: the non-empty text
// under `log_viewer_link` of its JSON body; None when the body is not JSON,
// not a mapping, or names no such text (upload.cpp).
py::object quilmo_viewer_link(py::handle response);

// Removes every CR and LF, so that a value cannot add header lines.
std::string strip_crlf(std::string_view text);

// One piece of a mail's text.  A piece that may be cut gives way when the
// mail would pass its size bound (EMAIL_MAX_BYTES).
struct MailPiece {
    py::object text;
    bool cuttable;
};

// Sends the pieces, joined with a blank line between them, from and to the
// invoking user.  `subject_template` holds one "{}" for the program's base
// name; `where` names the place that keeps the whole text of a piece that
// had to be cut.
void send_user_mail(const char* subject_template, const std::vector<MailPiece>& pieces, py::handle where);

// The complete message: `head` (its header lines, each ending in CRLF) and
// the pieces.  Every line is kept within the mail protocol's limit, and the
// whole within `limit` octets, as far as the pieces that may be cut allow
// (mail.cpp).
py::str mail_message(const py::str& head, const std::vector<MailPiece>& pieces, py::handle where, long long limit);

// True when the run keeps a run directory, the one both zips hold
// (archive.cpp).
bool has_run_directory(py::object self);

// The results zip of the run directory, written to a temporary file that is
// positioned at its start; the caller closes it (archive.cpp).
py::object results_zip_file(py::object self);

// Registration of the member groups (archive.cpp, upload.cpp, report.cpp).
void register_archive(ClassBuilder& cls);
void register_uploads(py::module_& m, ClassBuilder& cls);
void register_report(ClassBuilder& cls);

}  // namespace bremlo::purvane_main
