// The results upload's multipart form, read from the file that holds the
// results zip as the HTTP client sends it, so that the zip is never whole in
// memory, while the service gets the very form the client makes of the
// fields and the zip in memory.
#pragma once

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

// The form's text fields and the file part's head, the file's bytes, then
// the form's end; and its content type.
struct FileForm {
    py::bytes head;
    py::bytes tail;
    py::object content_type;
};

// The form the HTTP client makes of the text fields `data` (a field of no
// value left out) and the file field `archive`, file name "archive", cut
// where the file's bytes go.
FileForm file_form(py::dict data);

// The class of a form body: _FileForm(head, file, tail) offers read(size),
// len() and iteration, reading the file's bytes in place.
py::object make_file_form_class(py::module_& m);

}  // namespace bremlo::purvane_main
