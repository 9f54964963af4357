// The run archive (kept in the archive directory) and the results zip (for
// the results upload).  Both hold the run directory's regular files only:
// sockets, pipes, device files and dangling links are never read, and an
// entry that vanishes, cannot be read or cannot be named is left out with a
// warning.  The archive is deflated on every core (zip_writer.cpp) into a
// file named only once whole (archive_file.cpp); the results zip stays
// stored, and goes to a temporary file, never whole into memory.
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive_file.hpp"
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

bool has_run_directory(py::object self) { return !truthy(self.attr("no_logdir")) && truthy(self.attr("runinfo_dir")); }

namespace {

std::string fs_bytes(py::handle path) { return import("os").attr("fsencode")(path).cast<std::string>(); }

[[noreturn]] void raise_os_error(int err, const std::string& path) {
    py::object os = import("os");
    py::object exc = path.empty()
                         ? builtin("OSError")(err, os.attr("strerror")(err))
                         : builtin("OSError")(err, os.attr("strerror")(err), os.attr("fsdecode")(py::bytes(path)));
    raise_obj(exc);
}

// Runs `body` (plain C++, maybe with the interpreter lock released) and
// raises what it throws as the Python exception it stands for.
template <typename Body>
void raising_os_errors(Body&& body) {
    try {
        body();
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
}

// Lists `root` and writes its zip (the run archive when `archive`, else the
// results zip) to `fd`, with the interpreter lock released.  Signals are
// still looked at meanwhile, so a handler that only takes note (the
// archive's own, see ensure_archive) does so at once; one that raises stops
// the write.
std::vector<zip::Omitted> zip_tree(int fd, const std::string& root, bool archive, std::optional<zip::FileId> skip) {
    zip::Settings settings;
    settings.stored = !archive;
    settings.poll = [] {
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() == 0;
    };
    std::vector<zip::Omitted> omitted;
    raising_os_errors([&] {
        py::gil_scoped_release nogil;
        zip::Listing listing = zip::list_tree(root, archive, skip, settings);
        omitted = std::move(listing.omitted);
        std::vector<zip::Omitted> unread = zip::write_zip(fd, listing.members, settings);
        omitted.insert(omitted.end(), unread.begin(), unread.end());
    });
    return omitted;
}

// Says what was left out of a zip: one warning for each entry that
// vanished or could not be read or named, a debug line for what a zip never
// holds.
void log_omitted(const std::vector<zip::Omitted>& omitted, const char* line) {
    py::object os = import("os");
    for (const zip::Omitted& entry : omitted) {
        py::object path = os.attr("fsdecode")(py::bytes(entry.path));
        switch (entry.why) {
            case zip::Omission::kFailed:
                kModule.log(
                    "warning",
                    str_format(line, path, str_format("[Errno {}] {}", entry.err, os.attr("strerror")(entry.err))));
                break;
            case zip::Omission::kDanglingLink: kModule.log("debug", str_format(line, path, "dangling link")); break;
            case zip::Omission::kLinkToDirectory:
                kModule.log("debug", str_format(line, path, "link to a directory"));
                break;
            case zip::Omission::kNotRegular: kModule.log("debug", str_format(line, path, "not a regular file")); break;
        }
    }
}

py::object get_results_zipfile_content(py::object self) {
    if (!has_run_directory(self)) return py::none();
    py::object file = results_zip_file(self);
    py::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        guard_ordinary([&] { file.attr("close")(); }, [](py::object) {});
        throw;
    }
    file.attr("close")();
    return content;
}

// Writes the archive to `zip_path`, in a file that has that name only once
// it is whole, whatever ends the process meanwhile.
py::object write_archive(py::object root, py::object target_dir, py::object zip_path) {
    py::object os = import("os");
    py::object os_path = os.attr("path");
    if (!truthy(os_path.attr("isdir")(root))) {
        raise_obj(builtin("FileNotFoundError")(import("errno").attr("ENOENT"), "No such file or directory", root));
    }
    os.attr("makedirs")(target_dir, py::arg("exist_ok") = true);
    std::string folder = fs_bytes(target_dir);
    for (const std::string& path : zip::remove_dead_partials(folder)) {
        kModule.log("info", str_format("Removed the partial archive of a run that ended: {}",
                                       os.attr("fsdecode")(py::bytes(path))));
    }
    std::optional<zip::ArchiveFile> file;
    raising_os_errors([&] { file.emplace(folder, fs_bytes(os_path.attr("basename")(zip_path))); });
    std::vector<zip::Omitted> omitted = zip_tree(file->fd(), fs_bytes(root), true, file->id());
    std::string chosen;
    raising_os_errors([&] { chosen = file->publish(); });
    log_omitted(omitted, "Not archiving {}: {}");
    py::object taken = os.attr("fsdecode")(py::bytes(chosen));
    if (chosen != file->wanted()) {
        kModule.log("info",
                    str_format("Archive {} is taken by another run; this run's archive is {}", zip_path, taken));
    }
    return os_path.attr("abspath")(taken);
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
                       kModule.log("info", str_format("Failed to create archive file: {}", reason_of(err)));
                   });
    return result;
}

}  // namespace

namespace {

// The results zip written into `file`, which is closed if that fails; what
// was left out of it.
std::vector<zip::Omitted> zip_results_into(py::object self, py::object file) {
    try {
        int fd = file.attr("fileno")().cast<int>();
        std::vector<zip::Omitted> omitted = zip_tree(fd, fs_bytes(self.attr("runinfo_dir")), false, std::nullopt);
        file.attr("seek")(0);
        return omitted;
    } catch (...) {
        guard_ordinary([&] { file.attr("close")(); }, [](py::object) {});
        throw;
    }
}

}  // namespace

py::object results_zip_file(py::object self) {
    remask_run_files(self);
    // A temporary file; where its disk is full (often the archive's, which
    // a full disk stopped), in memory: the results are posted all the same.
    py::object file = import("tempfile").attr("TemporaryFile")();
    std::vector<zip::Omitted> omitted;
    try {
        omitted = zip_results_into(self, file);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || !is_disk_full_error(e.value())) throw;
        py::object os = import("os");
        file = os.attr("fdopen")(os.attr("memfd_create")("results-zip"), "w+b");
        omitted = zip_results_into(self, file);
    }
    log_omitted(omitted, "Not adding {} to the results zip: {}");
    return file;
}

void ensure_archive(py::object self) {
    py::object current = builtin("getattr")(self, "archive_name", py::none());
    if (truthy(current)) return;
    // An interrupt while the archive is written waits for it: the run's
    // record is kept whole, then the interrupt takes its course.  Whatever
    // the run stopped at, its files hold no secret it knows by then.
    holding_interrupts([&] {
        remask_run_files(self);
        self.attr("archive_name") = self.attr("generate_archive_file")();
    });
}

void register_archive(ClassBuilder& cls) {
    cls.def("get_results_zipfile_content", &get_results_zipfile_content);
    cls.def("generate_archive_file", &generate_archive_file);
}

}  // namespace bremlo::purvane_main
