#include "archive_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

namespace bremlo::purvane_main::zip {

namespace {

constexpr std::string_view kPartialEnd = ".partial";
// Names tried for an archive whose name another archive has taken.
constexpr int kMaxNameTries = 1000;

// Who writes a hidden partial file, as its name says: enough for a later
// run to tell whether that process still runs.  A process is known by its
// pid and start time within one boot of one machine and one process
// namespace.
struct Writer {
    std::string host;
    std::string boot;
    unsigned long long pidns = 0;
    long pid = 0;
    unsigned long long start = 0;
};

// A small file of the kernel's, or empty.
std::string read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > 8192) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The start time of process `pid` (clock ticks since boot), or false when
// no such process runs.
bool start_of(long pid, unsigned long long& start) {
    std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the fields follow its end.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return false;
    std::string_view rest(stat);
    rest.remove_prefix(at + 1);
    // After the name: state is field 3, start time field 22.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find(' ');
        std::string_view word = rest.substr(0, end);
        if (field == 22) return parse_number(word, start);
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end);
    }
    return false;
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    std::string host(buf);
    // It goes into a file name: nothing there that a name cannot hold or
    // that would make the name ambiguous.
    for (char& c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    }
    return host.empty() ? "unknown" : host;
}

// This process, or nullopt where /proc cannot tell.
std::optional<Writer> this_process() {
    Writer me;
    me.host = host_name();
    for (char c : read_small("/proc/sys/kernel/random/boot_id")) {
        if (std::isxdigit(static_cast<unsigned char>(c)) && me.boot.size() < 16) me.boot += c;
    }
    struct stat st;
    if (me.boot.empty() || ::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
    me.pidns = st.st_ino;
    me.pid = static_cast<long>(::getpid());
    if (!start_of(me.pid, me.start)) return std::nullopt;
    return me;
}

// "<boot>-<pid namespace>-<pid>-<start>@<host>"
std::string mark_of(const Writer& w) {
    return w.boot + "-" + std::to_string(w.pidns) + "-" + std::to_string(w.pid) + "-" + std::to_string(w.start) + "@" +
           w.host;
}

// The writer a hidden partial file's name gives, or nullopt for any other
// name.
std::optional<Writer> writer_of(std::string_view name) {
    if (name.size() <= kPartialEnd.size() + 1 || name.front() != '.' || !name.ends_with(kPartialEnd)) {
        return std::nullopt;
    }
    name.remove_suffix(kPartialEnd.size());
    std::size_t at = name.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t dot = name.rfind('.', at);
    if (dot == std::string_view::npos) return std::nullopt;
    Writer w;
    w.host = std::string(name.substr(at + 1));
    std::string_view mark = name.substr(dot + 1, at - dot - 1);
    std::string_view fields[4];
    for (auto& field : fields) {
        std::size_t end = mark.find('-');
        field = mark.substr(0, end);
        mark = end == std::string_view::npos ? std::string_view() : mark.substr(end + 1);
    }
    w.boot = std::string(fields[0]);
    if (w.boot.empty() || !mark.empty() || !parse_number(fields[1], w.pidns) || !parse_number(fields[2], w.pid) ||
        !parse_number(fields[3], w.start)) {
        return std::nullopt;
    }
    return w;
}

bool gone(const Writer& w, const Writer& me) {
    if (w.host != me.host) return false;
    if (w.boot != me.boot) return true;
    if (w.pidns != me.pidns) return false;
    unsigned long long start = 0;
    return !start_of(w.pid, start) || start != w.start;
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& folder, const std::string& final_name)
    : final_path_(join(folder, final_name)) {
    std::optional<Writer> me = this_process();
    std::string mark = me ? mark_of(*me) : std::to_string(::getpid());
    hidden_path_ = join(folder, "." + final_name + "." + mark + std::string(kPartialEnd));
    // Naming an unnamed file takes /proc/self/fd.
    if (::access("/proc/self/fd", X_OK) == 0) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            unnamed_ = true;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw IoError{errno, final_path_};
        }
    }
    if (!unnamed_) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd_ = ::open(hidden_path_.c_str(), flags, 0666);
        if (fd_ < 0 && errno == EEXIST) {
            // This very process's name: a leftover of its own earlier try.
            ::unlink(hidden_path_.c_str());
            fd_ = ::open(hidden_path_.c_str(), flags, 0666);
        }
        if (fd_ < 0) throw IoError{errno, hidden_path_};
        hidden_exists_ = true;
    }
    // Held while it is written: a run that sweeps the folder leaves alone
    // a file someone holds, whatever its name says.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        if (hidden_exists_) ::unlink(hidden_path_.c_str());
        throw IoError{err, final_path_};
    }
    id_ = {st.st_dev, st.st_ino};
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (hidden_exists_) ::unlink(hidden_path_.c_str());
}

void ArchiveFile::close_checked() {
    int fd = fd_;
    fd_ = -1;
    // A quota or a network file system may report a failed write only here.
    if (::close(fd) != 0 && errno != EINTR) throw IoError{errno, {}};
}

namespace {

// The name the archive takes: `final_path_`, or where another archive has
// it already (two runs archiving at one instant: a coarse or frozen clock),
// the first of "<name>-1.zip", "<name>-2.zip", ... that is free.  `place`
// links or renames the file to a name without replacing what is there, and
// fails with EEXIST where the name is taken.
template <typename Place>
std::string take_free_name(const std::string& wanted, Place place) {
    const std::string_view ext = ".zip";
    const bool has_ext = wanted.size() > ext.size() && wanted.compare(wanted.size() - ext.size(), ext.size(), ext) == 0;
    const std::string stem = has_ext ? wanted.substr(0, wanted.size() - ext.size()) : wanted;
    for (int n = 0; n < kMaxNameTries; ++n) {
        std::string path = n == 0 ? wanted : stem + "-" + std::to_string(n) + (has_ext ? std::string(ext) : "");
        if (place(path)) return path;
        if (errno != EEXIST) throw IoError{errno, path};
    }
    throw IoError{EEXIST, wanted};
}

}  // namespace

std::string ArchiveFile::publish() {
    std::string chosen;
    if (!unnamed_) {
        close_checked();
        chosen = take_free_name(final_path_, [&](const std::string& path) {
            if (::renameat2(AT_FDCWD, hidden_path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
            if (errno != EINVAL && errno != ENOSYS) return false;
            // A file system that cannot rename without replacing: a link,
            // which never replaces, then the hidden name goes.
            if (::link(hidden_path_.c_str(), path.c_str()) != 0) return false;
            ::unlink(hidden_path_.c_str());
            return true;
        });
        hidden_exists_ = false;
        return chosen;
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    chosen = take_free_name(final_path_, [&](const std::string& path) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    try {
        close_checked();
    } catch (const IoError&) {
        ::unlink(chosen.c_str());
        throw;
    }
    return chosen;
}

std::vector<std::string> remove_dead_partials(const std::string& folder) {
    std::vector<std::string> removed;
    std::optional<Writer> me = this_process();
    if (!me) return removed;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return removed;
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
        std::optional<Writer> writer = writer_of(entry->d_name);
        if (!writer || !gone(*writer, *me)) continue;
        int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Removed while held, so a writer that its name misjudges, and
        // that holds it, keeps it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            removed.push_back(join(folder, entry->d_name));
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace bremlo::purvane_main::zip
