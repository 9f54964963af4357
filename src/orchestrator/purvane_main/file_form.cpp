// The results upload's form, sent from the file that holds the results zip.
#include "file_form.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace bremlo::purvane_main {

namespace {

// The results zip travels in pieces of this size.
constexpr Py_ssize_t kFormChunk = Py_ssize_t{64} << 10;

// Views the bytes object's own buffer without copying, so the view is valid only while that object
// lives; the argument must already be a bytes object, as nothing here checks.
std::string_view bytes_view(py::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The next `size` bytes (all that is left when negative) of a form body.
py::bytes read_form_body(py::object self, py::object size) {
    // Holding head and tail in locals keeps the buffers that the two views point into alive for
    // the whole read.
    py::object head_obj = self.attr("_head");
    py::object tail_obj = self.attr("_tail");
    std::string_view head = bytes_view(head_obj);
    std::string_view tail = bytes_view(tail_obj);
    const long long file_size = self.attr("_size").cast<long long>();
    const long long pos = self.attr("_pos").cast<long long>();
    const int fd = self.attr("_file").attr("fileno")().cast<int>();
    const long long file_end = static_cast<long long>(head.size()) + file_size;
    // The body is head, then the file's bytes, then tail, and _pos is an offset into that whole.
    // With a head of 100, a file of 1000, a tail of 50 and _pos 0, want is 1150, and the loop
    // takes 100 from head, 1000 from the file at offset 0, then 50 from tail.
    long long want = file_end + static_cast<long long>(tail.size()) - pos;
    // A negative or absent size reads everything that is left; otherwise the read is capped at
    // size.
    if (!size.is_none() && size.cast<long long>() >= 0) want = std::min(want, size.cast<long long>());
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max(want, 0LL)));
    while (static_cast<long long>(out.size()) < want) {
        const long long at = pos + static_cast<long long>(out.size());
        const long long left = want - static_cast<long long>(out.size());
        if (at < static_cast<long long>(head.size())) {
            out.append(head.substr(at, left));
        } else if (at < file_end) {
            std::size_t was = out.size();
            std::size_t count = static_cast<std::size_t>(std::min(left, file_end - at));
            out.resize(was + count);
            ssize_t got;
            // pread reads at an explicit offset and leaves the file's own position as it was; a
            // read cut off by a signal is tried again.
            do {
                got =
                    ::pread(fd, out.data() + was, count, static_cast<off_t>(at - static_cast<long long>(head.size())));
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                const int err = errno;
                raise_obj(builtin("OSError")(err, import("os").attr("strerror")(err)));
            }
            // Zero bytes means the file is now shorter than the size taken when the form was made.
            if (got == 0) raise(builtin("RuntimeError"), "the results zip was cut short while it was sent");
            // A short read shrinks out to what arrived, and the loop reads the rest from the next
            // offset.
            out.resize(was + static_cast<std::size_t>(got));
        } else {
            out.append(tail.substr(at - file_end, left));
        }
    }
    // Once everything has been read, want is 0, so the next call returns empty bytes.
    self.attr("_pos") = pos + static_cast<long long>(out.size());
    return py::bytes(out);
}

}  // namespace

py::object make_file_form_class(py::module_& m) {
    ClassBuilder body(m, "_FileForm", py::tuple(), "", "", false);
    body.def("__init__", [](py::object self, py::bytes head, py::object file, py::bytes tail) {
        self.attr("_head") = head;
        self.attr("_file") = file;
        self.attr("_tail") = tail;
        // The file's size is taken once, here, and later reads rely on it.
        self.attr("_size") = import("os").attr("fstat")(file.attr("fileno")()).attr("st_size");
        self.attr("_pos") = py::int_(0);
    });
    body.def("__len__", [](py::object self) {
        // The total body length: head, plus file size, plus tail.
        return py::len(self.attr("_head")) + self.attr("_size").cast<std::size_t>() + py::len(self.attr("_tail"));
    });
    body.def("read", &read_form_body, py::arg("size") = -1);
    body.def("__iter__", [](py::object self) {
        py::cpp_function chunk([self] { return self.attr("read")(kFormChunk); });
        // iter with a sentinel calls read for 64 KiB at a time and stops at the first empty bytes.
        return builtin("iter")(chunk, py::bytes(""));
    });
    return body.cls();
}

FileForm file_form(py::dict data) {
    py::object filepost = import("urllib3.filepost");
    py::list fields;
    for (auto item : data) {
        // A field of no value is left out, as the client leaves it out.
        if (item.second.is_none()) continue;
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        // Any value that is not bytes is sent as the UTF-8 encoding of its str.
        if (!py::isinstance<py::bytes>(value)) value = py::str(value).attr("encode")("utf-8");
        fields.append(py::make_tuple(item.first, value));
    }
    // An empty file part makes the encoder write the archive's part headers and close the form
    // straight after them, so the zip's bytes belong exactly where the closing delimiter starts.
    py::object file = import("urllib3.fields")
                          .attr("RequestField")(py::arg("name") = "archive", py::arg("data") = py::bytes(""),
                                                py::arg("filename") = "archive");
    file.attr("make_multipart")(py::arg("content_type") = py::none());
    fields.append(file);
    py::object boundary = filepost.attr("choose_boundary")();
    py::tuple encoded = filepost.attr("encode_multipart_formdata")(fields, py::arg("boundary") = boundary);
    std::string_view body = bytes_view(encoded[0]);
    std::string tail = "\r\n--" + str_of(boundary) + "--\r\n";
    // The split below is only right if the encoded body ends with the closing delimiter.
    if (!body.ends_with(tail)) raise(builtin("RuntimeError"), "unexpected end of a multipart form");
    // Head ends where the archive's bytes go and tail is the closing delimiter; the third value is
    // the encoder's content type.
    return {py::bytes(body.substr(0, body.size() - tail.size())), py::bytes(tail), encoded[1]};
}

}  // namespace bremlo::purvane_main
