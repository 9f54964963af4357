// The run archive's writer: a standard zip file of deflated members, each
// member compressed as blocks on a pool of threads, one per core.  Plain C++
// with no interpreter calls, so it runs with the interpreter lock released;
// the caller turns its errors into Python exceptions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bremlo::purvane_main::zip {

// One member, in archive order: a directory entry (its name ends with "/")
// or a file whose content is read from `path`, links followed.
struct Member {
    std::string path;  // file system path, as the system takes it
    std::string name;  // name in the archive, "/"-separated
    bool directory = false;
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
    // Deflating threads; 0: one per core this process may run on.
    unsigned threads = 0;
    // Uncompressed bytes per block.
    std::size_t block = std::size_t{128} << 10;
    // Called on the writing thread at least every 50 ms or so; returning
    // false stops the write (Stopped is thrown).
    std::function<bool()> poll;
};

// Writes `members`, in order, as a zip archive to `out_path`, which is
// created (or truncated).  Returns the indices of the members left out
// because they were no longer regular files when opened.  Throws IoError,
// Stopped or std::bad_alloc; the caller removes the partial file.
std::vector<std::size_t> write_zip(const std::string& out_path, const std::vector<Member>& members,
                                   const Settings& settings);

}  // namespace bremlo::purvane_main::zip
