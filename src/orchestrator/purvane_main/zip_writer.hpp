// The run archive's writer: a standard zip file of deflated members, each
// member compressed as blocks on a pool of threads, one per core, and small
// members compressed in batches; or, for the results zip, of stored members.
// Plain C++ with no interpreter calls, so it runs with the interpreter lock
// released; the caller turns its errors into Python exceptions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bremlo::purvane_main::zip {

// One member, in archive order: a directory entry (its name ends with "/")
// or a file whose content is read from `path`, links followed.
struct Member {
    std::string path;  // file system path, as the system takes it
    std::string name;  // name in the archive, "/"-separated
    bool directory = false;
    std::uint64_t size = 0;  // a file's size when it was listed
};

// Why an entry of the tree is not in the zip.
enum class Omission {
    kNotRegular,       // a socket, pipe or device file, or no longer a file
    kDanglingLink,     // a link to nothing
    kLinkToDirectory,  // never followed
    kFailed,           // vanished, could not be read or named: see `err`
};

struct Omitted {
    std::string path;
    Omission why;
    int err = 0;
};

// A system call failed with errno `err`.  `path` names the member it was
// about, or the archive itself when it could not be created; it is empty for
// the archive's own writes.
struct IoError {
    int err;
    std::string path;
};

// The caller's poll asked the write to stop.
struct Stopped {};

struct Settings {
    int level = 6;
    // Members stored as they are, not deflated.
    bool stored = false;
    // Deflating threads; 0: one per core this process may run on.
    unsigned threads = 0;
    // Uncompressed bytes per block.
    std::size_t block = std::size_t{128} << 10;
    // Called on the writing thread at least every 50 ms or so; returning
    // false stops the write (Stopped is thrown).
    std::function<bool()> poll;
};

// A file's identity: the zip being written is left out when it lies inside
// the tree it holds.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// `name` in `folder`.
inline std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

struct Listing {
    std::vector<Member> members;
    std::vector<Omitted> omitted;
};

// Lists the tree under `root` in a top-down walk: a folder's entries in the
// order the file system lists them, subfolders (with an entry of their own
// when `directories`) before files, then each subfolder's content in turn.
// Links to folders are not followed; links to files stand for the file.
// What cannot be listed or named is left out and said in `omitted`; a
// missing root lists nothing.  Throws IoError only for a failure that is no
// entry's own (descriptors or memory exhausted), or Stopped.
Listing list_tree(const std::string& root, bool directories, const std::optional<FileId>& skip,
                  const Settings& settings);

// Writes `members`, in order, as a zip archive to `fd` (an empty file
// opened for writing, at its start).  Returns the members left out: those no
// longer regular files when opened, and those that vanished or could not be
// read, whose bytes are taken back out of the archive.  Throws IoError
// (the archive's own writes, exhausted descriptors), Stopped or
// std::bad_alloc.
std::vector<Omitted> write_zip(int fd, const std::vector<Member>& members, const Settings& settings);

}  // namespace bremlo::purvane_main::zip
