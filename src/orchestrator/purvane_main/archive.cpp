// The run archive (kept in the archive directory) and the results zip (built
// in memory for the results upload).  Both hold the run directory's regular
// files only: sockets, pipes, device files and dangling links are never read.
#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

// True when `path` is, or links to, a regular file.  Anything else is
// skipped with a debug line.  A status that cannot be read propagates,
// except for a link, whose target is simply gone.
bool regular_file(py::handle os, py::handle path) {
    py::object os_path = os.attr("path");
    py::object st;
    try {
        st = os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || !truthy(os_path.attr("islink")(path))) throw;
        kModule.log("debug", str_format("Not archiving {}: dangling link", path));
        return false;
    }
    if (!truthy(import("stat").attr("S_ISREG")(st.attr("st_mode")))) {
        kModule.log("debug", str_format("Not archiving {}: not a regular file", path));
        return false;
    }
    return true;
}

// Adds the run directory's content to `zf` in a top-down walk.  With
// `dir_entries`, each real subdirectory gets an entry of its own.  `skip`
// (or None) is a path never to add: the archive being written.
void add_tree(py::handle zf, py::handle root, bool dir_entries, py::handle skip) {
    py::object os = import("os");
    py::object os_path = os.attr("path");
    for (py::handle step : os.attr("walk")(root)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(step);
        py::object dirpath = t[0];
        if (dir_entries) {
            for (py::handle name : t[1]) {
                py::object path = os_path.attr("join")(dirpath, name);
                if (truthy(os_path.attr("islink")(path))) {
                    kModule.log("debug", str_format("Not archiving {}: link to a directory", path));
                    continue;
                }
                zf.attr("write")(path, os_path.attr("relpath")(path, root));
            }
        }
        for (py::handle name : t[2]) {
            py::object path = os_path.attr("join")(dirpath, name);
            if (!regular_file(os, path)) continue;
            if (!skip.is_none() && os_path.attr("realpath")(path).equal(skip)) continue;
            zf.attr("write")(path, os_path.attr("relpath")(path, root));
        }
    }
}

bool has_run_directory(py::object self) { return !truthy(self.attr("no_logdir")) && truthy(self.attr("runinfo_dir")); }

py::object get_results_zipfile_content(py::object self) {
    if (!has_run_directory(self)) return py::none();
    py::object buffer = import("io").attr("BytesIO")();
    py::object zf = import("zipfile").attr("ZipFile")(buffer, "w");
    try {
        add_tree(zf, self.attr("runinfo_dir"), false, py::none());
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    buffer.attr("seek")(0);
    return buffer.attr("read")();
}

// Writes the archive to `zip_path`.  It is written under a hidden temporary
// name beside it and renamed once complete, so the final name never holds a
// truncated archive, whatever ends the process; a partial file is removed on
// failure.
py::object write_archive(py::object root, py::object target_dir, py::object zip_path) {
    py::object os = import("os");
    py::object os_path = os.attr("path");
    if (!truthy(os_path.attr("isdir")(root))) {
        raise_obj(builtin("FileNotFoundError")(import("errno").attr("ENOENT"), "No such file or directory", root));
    }
    os.attr("makedirs")(target_dir, py::arg("exist_ok") = true);
    py::object partial = os_path.attr("join")(
        target_dir, str_format(".{}.{}.tmp", os_path.attr("basename")(zip_path), os.attr("getpid")()));
    py::object zipfile = import("zipfile");
    py::object zf = zipfile.attr("ZipFile")(partial, "w", zipfile.attr("ZIP_DEFLATED"));
    try {
        add_tree(zf, root, true, os_path.attr("realpath")(partial));
        zf.attr("close")();
        os.attr("replace")(partial, zip_path);
    } catch (...) {
        // The write's own failure is the one worth reporting, and the
        // partial file goes even when closing it fails too.  Interrupts
        // are never dropped.
        guard_ordinary([&] { zf.attr("close")(); }, [](py::object) {});
        guard_ordinary([&] { os.attr("remove")(partial); }, [](py::object) {});
        throw;
    }
    return os_path.attr("abspath")(zip_path);
}

py::object generate_archive_file(py::object self) {
    if (truthy(self.attr("no_logdir")) || !truthy(self.attr("runinfo_dir")) || !truthy(self.attr("archive_dir"))) {
        return py::none();
    }
    py::object os_path = import("os").attr("path");
    // One clock reading names both the month folder and the archive, so the
    // two always agree.
    py::object now = kModule.global("get_time")();
    py::object target_dir = self.attr("archive_dir");
    if (!truthy(self.attr("no_archive_subdir"))) {
        target_dir = os_path.attr("join")(target_dir, now.attr("strftime")(kModule.global("ARCHIVE_TIME_FMT")));
    }
    py::object base_name = os_path.attr("join")(target_dir, now.attr("strftime")(kModule.global("DEFAULT_DIR_FORMAT")));
    py::object zip_path = str_format("{}.zip", base_name);

    py::object result = py::none();
    guard_ordinary([&] { result = write_archive(self.attr("runinfo_dir"), target_dir, zip_path); },
                   [](py::object err) { kModule.log("info", str_format("Failed to create archive file: {}", err)); });
    return result;
}

}  // namespace

void ensure_archive(py::object self) {
    py::object current = builtin("getattr")(self, "archive_name", py::none());
    if (truthy(current)) return;
    // An interrupt while the archive is written waits for it: the run's
    // record is kept whole, then the interrupt takes its course.
    holding_interrupts([&] { self.attr("archive_name") = self.attr("generate_archive_file")(); });
}

void register_archive(ClassBuilder& cls) {
    cls.def("get_results_zipfile_content", &get_results_zipfile_content);
    cls.def("generate_archive_file", &generate_archive_file);
}

}  // namespace bremlo::purvane_main
