// Run-results helpers shared by the phase and results sources of
// purvane_main: the module logger, the run-archive step and the mail to the
// invoking user.
#pragma once

#include <string>
#include <string_view>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

// The module logger.
inline py::object logger() { return get_logger(kModule); }

// str.format on a template, the same as "...".format(args...) in Python.
template <typename... Args>
py::str fmt(const char* templ, Args&&... args) {
    return py::str(templ).attr("format")(std::forward<Args>(args)...);
}

// Text shown when a task table has nothing to show.
inline constexpr const char* kEmptyTable = "Empty - did something go wrong?";

// Removes every CR and LF, so that a value cannot add header lines.
std::string strip_crlf(std::string_view text);

// Sends `text` from and to the invoking user.  `subject_template` holds one
// "{}" for the program's base name.
void send_user_mail(const char* subject_template, py::handle text);

// Registration of the member groups (archive.cpp, upload.cpp, report.cpp).
void register_archive(py::object cls);
void register_uploads(py::object cls);
void register_report(py::object cls);

}  // namespace bremlo::purvane_main
