// The testbed and clean files the user names are read and copied into the
// run directory whole, so only regular files are taken: a device file, pipe,
// socket or directory would be read without end or block the run.
#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

// What a status names, for the message; empty for a regular file.
const char* not_regular_kind(py::handle stat_mod, py::handle mode) {
    struct Kind {
        const char* test;
        const char* text;
    };
    static constexpr Kind kKinds[] = {
        {"S_ISREG", ""},
        {"S_ISDIR", "a directory"},
        {"S_ISCHR", "a character device"},
        {"S_ISBLK", "a block device"},
        {"S_ISFIFO", "a named pipe"},
        {"S_ISSOCK", "a socket"},
    };
    for (const Kind& kind : kKinds) {
        if (truthy(stat_mod.attr(kind.test)(mode))) return kind.text;
    }
    return "a special file";
}

}  // namespace

py::object option_for(py::object self, const char* dest) {
    py::object parser = builtin("getattr")(self, "local_parser", py::none());
    if (!parser.is_none()) {
        for (py::handle action : builtin("getattr")(parser, "_actions", py::list())) {
            py::object strings = action.attr("option_strings");
            if (py::str(action.attr("dest")).equal(py::str(dest)) && py::len(strings) > 0) {
                return strings[py::int_(0)];
            }
        }
    }
    return py::str(dest);
}

namespace {

// Refuses `path` unless it is (or links to) a regular file.  A path that
// cannot be read at all is left to the loaders, which name what is wrong.
void require_regular(py::object self, const char* dest, py::handle path) {
    if (path.is_none() || !isinstance_of(path, builtin("str"))) return;
    py::object st;
    try {
        st = import("os").attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    const char* kind = not_regular_kind(import("stat"), st.attr("st_mode"));
    if (*kind == '\0') return;
    raise_obj(builtin("ValueError")(
        str_format("Cannot use {} {!r}: it is {}, not a regular file.", option_for(self, dest), path, kind)));
}

}  // namespace

void check_input_files(py::object self) {
    require_regular(self, "testbed_file", self.attr("testbed_file"));
    py::object clean_files = self.attr("clean_files");
    if (!py::isinstance<py::list>(clean_files)) return;
    for (py::handle path : clean_files) require_regular(self, "clean_files", path);
}

}  // namespace bremlo::purvane_main
