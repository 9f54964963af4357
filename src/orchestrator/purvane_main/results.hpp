// Run-results helpers shared by the phase and results sources of
// purvane_main: the task-table text and the mail to the invoking user.
#pragma once

#include <string>
#include <string_view>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

// Text shown when a task table has nothing to show.
inline constexpr const char* kEmptyTable = "Empty - did something go wrong?";

// Removes every CR and LF, so that a value cannot add header lines.
std::string strip_crlf(std::string_view text);

// Sends `text` from and to the invoking user.  `subject_template` holds one
// "{}" for the program's base name.
void send_user_mail(const char* subject_template, py::handle text);

// Registration of the member groups (archive.cpp, upload.cpp, report.cpp).
void register_archive(ClassBuilder& cls);
void register_uploads(ClassBuilder& cls);
void register_report(ClassBuilder& cls);

}  // namespace bremlo::purvane_main
