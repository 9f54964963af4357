// The run archive's own file while it is written.  It is an unnamed file in
// the archive's folder, given its name only once whole, so that nothing
// partial outlives the process, whatever ends it (a signal, SIGKILL, the
// out-of-memory killer).  Where the file system has no unnamed files it is
// written under a hidden name that says which process writes it, and the
// next archive in that folder removes those of processes that are gone.
// Plain C++, like the writer; failures are thrown as zip::IoError.
#pragma once

#include <string>
#include <vector>

#include "zip_writer.hpp"

namespace bremlo::purvane_main::zip {

class ArchiveFile {
   public:
    // A new file in `folder` that will be named `final_name` there.
    ArchiveFile(const std::string& folder, const std::string& final_name);
    // A file never published goes: closed when unnamed, removed when hidden.
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    int fd() const { return fd_; }
    // The path the file is meant to have.
    const std::string& wanted() const { return final_path_; }
    FileId id() const { return id_; }

    // Gives the whole file its final name, or the next free one where
    // another archive has that name already, and closes it (a failed write
    // may show only then).  Returns the path it took.
    std::string publish();

   private:
    void close_checked();

    std::string final_path_;
    std::string hidden_path_;  // the hidden name, where unnamed files are not available
    int fd_ = -1;
    bool unnamed_ = false;
    bool hidden_exists_ = false;
    FileId id_;
};

// Removes from `folder` the hidden partial archives written by processes of
// this machine that are gone (or ran before it last started); returns their
// paths.  A partial file whose writer cannot be told dead (another machine,
// another process namespace, a process still running) stays.  Failures are
// not raised: what cannot be looked at or removed stays too.
std::vector<std::string> remove_dead_partials(const std::string& folder);

}  // namespace bremlo::purvane_main::zip
