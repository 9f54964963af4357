// The run archive (kept in the archive directory) and the results zip (built
// in memory for the results upload).  Both hold the run directory's regular
// files only: sockets, pipes, device files and dangling links are never read.
// The archive is deflated on every core (zip_writer.cpp); the results zip
// stays stored, in memory.
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "results.hpp"
#include "zip_writer.hpp"

namespace bremlo::purvane_main {

bool is_disk_full_errno(py::handle code) {
    py::object errno_mod = import("errno");
    for (const char* name : {"ENOSPC", "EFBIG", "EDQUOT"}) {
        if (code.equal(errno_mod.attr(name))) return true;
    }
    return false;
}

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

// Called for each entry of the run directory: its path, its name relative
// to the run directory, and whether it is a directory entry.
using AddEntry = std::function<void(py::handle, py::handle, bool)>;

// Lists the run directory's content in a top-down walk.  With
// `dir_entries`, each real subdirectory gets an entry of its own.  `skip`
// (or None) is a path never to add: the archive being written.
void walk_tree(py::handle root, bool dir_entries, py::handle skip, const AddEntry& add) {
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
                add(path, os_path.attr("relpath")(path, root), true);
            }
        }
        for (py::handle name : t[2]) {
            py::object path = os_path.attr("join")(dirpath, name);
            if (!regular_file(os, path)) continue;
            if (!skip.is_none() && os_path.attr("realpath")(path).equal(skip)) continue;
            add(path, os_path.attr("relpath")(path, root), false);
        }
    }
}

bool has_run_directory(py::object self) { return !truthy(self.attr("no_logdir")) && truthy(self.attr("runinfo_dir")); }

py::object get_results_zipfile_content(py::object self) {
    if (!has_run_directory(self)) return py::none();
    py::object buffer = import("io").attr("BytesIO")();
    py::object zf = import("zipfile").attr("ZipFile")(buffer, "w");
    try {
        walk_tree(self.attr("runinfo_dir"), false, py::none(),
                  [&](py::handle path, py::handle name, bool) { zf.attr("write")(path, name); });
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    buffer.attr("seek")(0);
    return buffer.attr("read")();
}

std::string fs_bytes(py::handle path) { return import("os").attr("fsencode")(path).cast<std::string>(); }

[[noreturn]] void raise_os_error(int err, const std::string& path) {
    py::object os = import("os");
    py::object exc = path.empty()
                         ? builtin("OSError")(err, os.attr("strerror")(err))
                         : builtin("OSError")(err, os.attr("strerror")(err), os.attr("fsdecode")(py::bytes(path)));
    raise_obj(exc);
}

// Deflates the members into `partial` with the interpreter lock released.
// Signals are still looked at while it runs, so a handler that only takes
// note (the archive's own, see ensure_archive) does so at once; one that
// raises stops the write.
void deflate_members(py::handle partial, const std::vector<zip::Member>& members) {
    zip::Settings settings;
    settings.poll = [] {
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() == 0;
    };
    std::vector<std::size_t> skipped;
    try {
        std::string out = fs_bytes(partial);
        py::gil_scoped_release nogil;
        skipped = zip::write_zip(out, members, settings);
    } catch (const zip::IoError& e) {
        raise_os_error(e.err, e.path);
    } catch (const zip::Stopped&) {
        throw py::error_already_set();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        throw py::error_already_set();
    } catch (const std::runtime_error& e) {
        raise(builtin("RuntimeError"), e.what());
    }
    py::object fsdecode = import("os").attr("fsdecode");
    for (std::size_t i : skipped) {
        kModule.log("debug", str_format("Not archiving {}: not a regular file", fsdecode(py::bytes(members[i].path))));
    }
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
    try {
        std::vector<zip::Member> members;
        walk_tree(root, true, os_path.attr("realpath")(partial), [&](py::handle path, py::handle name, bool dir) {
            members.push_back({fs_bytes(path), fs_bytes(name) + (dir ? "/" : ""), dir});
        });
        deflate_members(partial, members);
        os.attr("replace")(partial, zip_path);
    } catch (...) {
        // The write's own failure is the one worth reporting.  Interrupts
        // are never dropped.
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
    // A full disk fails the run (the caller's guard names it); any other
    // failure leaves the run without an archive and goes on.
    guard_ordinary([&] { result = write_archive(self.attr("runinfo_dir"), target_dir, zip_path); },
                   [](py::object err) {
                       if (is_disk_full_error(err)) raise_obj(err);
                       kModule.log("info", str_format("Failed to create archive file: {}", err));
                   });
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
