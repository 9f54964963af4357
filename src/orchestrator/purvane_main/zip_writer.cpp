// Parallel deflate into a standard zip file.
//
// A member's content is cut into blocks.  Each block is deflated raw on a
// thread of the pool, primed with the last 32 KiB of the block before it as
// its dictionary, and ends on a byte boundary (a sync flush), so that the
// blocks' outputs, written one after another, make one deflate stream; the
// last block ends the stream.  The CRC-32 of each block is combined into the
// member's.  Members of one block or less travel in batches: one job holds
// many whole members, each deflated as a stream of its own, so a folder of
// small files costs one hand-over per batch, not per file.  The writing
// thread reads the members, hands the jobs out, and writes the finished ones
// in order; at most two jobs per thread are in flight, whatever the sizes,
// so memory stays bounded.
#include "zip_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace bremlo::purvane_main::zip {

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Deflate's window: what a block may refer back to in the one before it.
constexpr std::size_t kWindow = std::size_t{32} << 10;
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
// A member at least this large when opened gets room for 64-bit sizes in
// its local header, which is written before its size is known.
constexpr std::uint64_t kZip64Room = std::uint64_t{1} << 31;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kUtf8Name = 0x800;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::size_t kLocalHeader = 30;
constexpr milliseconds kPollEvery{50};
// Most members in one batch: enough to make a hand-over cheap, few enough
// that every thread gets batches of a folder of small files.
constexpr std::size_t kBatchMembers = 128;

// ------------------------------------------------------------ system calls --

class Fd {
   public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
};

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw IoError{errno, {}};
        if (done == 0) throw IoError{ENOSPC, {}};
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

void pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw IoError{errno, {}};
        if (done == 0) throw IoError{ENOSPC, {}};
        data += done;
        size -= static_cast<std::size_t>(done);
        at += static_cast<std::uint64_t>(done);
    }
}

// Reads up to `block` bytes into `into`; fewer only at the end of the file.
// `expected` (the file's size, when it is small) keeps a small file from
// costing a whole block of buffer to be cleared.
void read_block(int fd, Bytes& into, std::size_t block, const std::string& path, std::size_t expected = SIZE_MAX) {
    std::size_t want = expected < block ? expected + 1 : block;
    into.resize(want);
    std::size_t got = 0;
    for (;;) {
        ssize_t done = ::read(fd, into.data() + got, want - got);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw IoError{errno, path};
        if (done == 0) break;
        got += static_cast<std::size_t>(done);
        if (got < want) continue;
        if (want == block) break;
        // It grew since: read on to a whole block.
        want = block;
        into.resize(want);
    }
    into.resize(got);
}

int open_path(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// False for the failures that are no entry's own but the process's: out of
// descriptors or memory.  Those stop the write; any other leaves the entry
// out.
bool entry_error(int err) { return err != EMFILE && err != ENFILE && err != ENOMEM; }

// The cores this process may run on; more threads than this many would
// only hold more blocks in memory.
unsigned usable_cores() {
    constexpr unsigned kMostThreads = 32;
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cores = CPU_COUNT(&set);
    return std::clamp(cores, 1u, kMostThreads);
}

class Poller {
   public:
    explicit Poller(const Settings& settings) : settings_(settings) {}
    void now() {
        last_ = std::chrono::steady_clock::now();
        if (settings_.poll && !settings_.poll()) throw Stopped{};
    }
    void when_due() {
        if (std::chrono::steady_clock::now() - last_ >= kPollEvery) now();
    }

   private:
    const Settings& settings_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// ----------------------------------------------------------------- listing --

class Lister {
   public:
    Lister(bool directories, const std::optional<FileId>& skip, const Settings& settings, Listing& out)
        : directories_(directories), skip_(skip), poller_(settings), out_(out) {}

    void run(const std::string& root) {
        std::vector<Folder> stack{{root, std::string(), kNoMember}};
        bool first = true;
        while (!stack.empty()) {
            Folder folder = std::move(stack.back());
            stack.pop_back();
            list(folder, stack, first);
            first = false;
        }
        // Folders that could not be listed have no entry either: their
        // one warning says why.
        if (dropped_) {
            std::erase_if(out_.members, [](const Member& m) { return m.directory && m.name.empty(); });
        }
    }

   private:
    static constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

    struct Folder {
        std::string path;
        std::string name;    // "/"-separated, relative to the root; empty for it
        std::size_t member;  // its directory entry, or kNoMember
    };

    struct Entry {
        std::string name;
        unsigned char type;
    };

    void fail(int err, const std::string& path) {
        if (!entry_error(err)) throw IoError{err, path};
        out_.omitted.push_back({path, Omission::kFailed, err});
    }

    static std::string relative(const Folder& folder, const std::string& name) {
        return folder.name.empty() ? name : folder.name + "/" + name;
    }

    // The entries of a folder, or false when it cannot be listed.
    bool read_folder(const Folder& folder, bool root, std::vector<Entry>& entries, int& dir_fd) {
        // The root is what the caller named, a link included; below it no
        // link to a folder is followed, even one that took a folder's place.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
        int fd = open_path(folder.path, flags);
        if (fd < 0) {
            int err = errno;
            if (!root || err != ENOENT) fail(err, folder.path);
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            int err = errno;
            ::close(fd);
            fail(err, folder.path);
            return false;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    fail(errno, folder.path);
                    return false;
                }
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            entries.push_back({name, entry->d_type});
            if (entries.size() % 256 == 0) poller_.when_due();
        }
        dir_fd = ::dup(::dirfd(dir));
        if (dir_fd < 0) {
            fail(errno, folder.path);
            return false;
        }
        return true;
    }

    void list(Folder& folder, std::vector<Folder>& stack, bool root) {
        std::vector<Entry> entries;
        int raw_fd = -1;
        if (!read_folder(folder, root, entries, raw_fd)) {
            if (folder.member != kNoMember) {
                out_.members[folder.member].name.clear();
                dropped_ = true;
            }
            return;
        }
        Fd dir_fd(raw_fd);
        std::vector<Folder> subfolders;
        std::vector<std::pair<const Entry*, std::string>> files;
        for (const Entry& entry : entries) {
            std::string path = join(folder.path, entry.name);
            if (path.size() >= PATH_MAX) {
                // Nothing could open it by its name.
                fail(ENAMETOOLONG, path);
                continue;
            }
            bool link = entry.type == DT_LNK;
            bool is_dir = entry.type == DT_DIR;
            struct stat st;
            if (entry.type == DT_UNKNOWN) {
                if (::fstatat(dir_fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    link = S_ISLNK(st.st_mode);
                    is_dir = S_ISDIR(st.st_mode);
                }
            }
            if (link) is_dir = ::fstatat(dir_fd.get(), entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            if (!is_dir) {
                files.emplace_back(&entry, std::move(path));
                continue;
            }
            if (link) {
                if (directories_) out_.omitted.push_back({path, Omission::kLinkToDirectory, 0});
                continue;
            }
            std::string name = relative(folder, entry.name);
            std::size_t member = kNoMember;
            if (directories_) {
                member = out_.members.size();
                out_.members.push_back({path, name + "/", true, 0});
            }
            subfolders.push_back({std::move(path), std::move(name), member});
        }
        for (auto& [entry, path] : files) {
            poller_.when_due();
            struct stat st;
            if (::fstatat(dir_fd.get(), entry->name.c_str(), &st, 0) != 0) {
                int err = errno;
                struct stat lst;
                bool link = ::fstatat(dir_fd.get(), entry->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(lst.st_mode);
                if (link && entry_error(err)) {
                    out_.omitted.push_back({path, Omission::kDanglingLink, 0});
                } else {
                    fail(err, path);
                }
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                out_.omitted.push_back({path, Omission::kNotRegular, 0});
                continue;
            }
            if (skip_ && skip_->dev == st.st_dev && skip_->ino == st.st_ino) continue;
            out_.members.push_back(
                {std::move(path), relative(folder, entry->name), false, static_cast<std::uint64_t>(st.st_size)});
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }

    bool directories_;
    std::optional<FileId> skip_;
    Poller poller_;
    Listing& out_;
    bool dropped_ = false;
};

// ------------------------------------------------------------------ blocks --

// One whole member of a batch, deflated as a stream of its own.
struct Piece {
    std::size_t member = 0;
    bool directory = false;
    std::size_t in_at = 0;
    std::size_t in_size = 0;
    std::size_t out_at = 0;
    std::size_t out_size = 0;
    std::uint32_t crc = 0;
};

struct Job {
    // A block of one member, or (with `pieces`) a batch of whole members.
    std::size_t member = 0;
    bool first = false;
    bool last = false;
    std::vector<Piece> pieces;
    // Nothing to compute: directory entries only, or `abort`.
    bool no_data = false;
    // The member could not be read to its end: what was written of it is
    // taken back.
    bool abort = false;
    Bytes in;
    Bytes dict;
    Bytes out;
    std::uint32_t crc = 0;
    // Set by the pool, under its lock.
    bool done = false;
    int error = Z_OK;

    void reset() {
        pieces.clear();
        no_data = abort = done = false;
        in.clear();
        dict.clear();
        out.clear();
        crc = 0;
        error = Z_OK;
    }
};

class Deflater {
   public:
    Deflater(int level, bool stored) : stored_(stored) {
        std::memset(&z_, 0, sizeof z_);
        ready_ = stored || deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        initialised_ = ready_ && !stored;
    }
    ~Deflater() {
        if (initialised_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates job.in into job.out (stored: only the CRC); a zlib status.
    int run(Job& job) {
        if (!ready_) return Z_MEM_ERROR;
        try {
            if (job.pieces.empty()) return stored_ ? checksum(job) : deflate_block(job);
            for (Piece& piece : job.pieces) {
                if (piece.directory) continue;
                const std::uint8_t* in = job.in.data() + piece.in_at;
                piece.crc = static_cast<std::uint32_t>(crc32_z(0, in, piece.in_size));
                int rc = stored_ ? Z_OK : deflate_piece(job, piece);
                if (rc != Z_OK) return rc;
            }
            return Z_OK;
        } catch (const std::bad_alloc&) {
            return Z_MEM_ERROR;
        }
    }

   private:
    static int checksum(Job& job) {
        job.crc = static_cast<std::uint32_t>(crc32_z(0, job.in.data(), job.in.size()));
        return Z_OK;
    }

    int deflate_block(Job& job) {
        checksum(job);
        if (deflateReset(&z_) != Z_OK) return Z_STREAM_ERROR;
        if (!job.dict.empty() &&
            deflateSetDictionary(&z_, job.dict.data(), static_cast<uInt>(job.dict.size())) != Z_OK) {
            return Z_STREAM_ERROR;
        }
        // Room for the block, a sync flush's marker and a partial byte.
        job.out.resize(deflateBound(&z_, static_cast<uLong>(job.in.size())) + 16);
        z_.next_in = job.in.data();
        z_.avail_in = static_cast<uInt>(job.in.size());
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t produced = 0;
        for (;;) {
            if (produced == job.out.size()) job.out.resize(job.out.size() * 2);
            z_.next_out = job.out.data() + produced;
            z_.avail_out = static_cast<uInt>(job.out.size() - produced);
            int rc = deflate(&z_, flush);
            produced = job.out.size() - z_.avail_out;
            if (rc == Z_STREAM_END) break;
            bool flushed = flush == Z_SYNC_FLUSH && z_.avail_in == 0;
            if (flushed && (rc == Z_BUF_ERROR || z_.avail_out != 0)) break;
            if (rc != Z_OK) return rc;
        }
        job.out.resize(produced);
        return Z_OK;
    }

    int deflate_piece(Job& job, Piece& piece) {
        if (deflateReset(&z_) != Z_OK) return Z_STREAM_ERROR;
        piece.out_at = job.out.size();
        std::size_t room = deflateBound(&z_, static_cast<uLong>(piece.in_size)) + 16;
        job.out.resize(piece.out_at + room);
        z_.next_in = job.in.data() + piece.in_at;
        z_.avail_in = static_cast<uInt>(piece.in_size);
        std::size_t produced = 0;
        for (;;) {
            if (piece.out_at + produced == job.out.size()) job.out.resize(job.out.size() + room);
            z_.next_out = job.out.data() + piece.out_at + produced;
            z_.avail_out = static_cast<uInt>(job.out.size() - piece.out_at - produced);
            int rc = deflate(&z_, Z_FINISH);
            produced = job.out.size() - piece.out_at - z_.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
        }
        piece.out_size = produced;
        job.out.resize(piece.out_at + produced);
        return Z_OK;
    }

    z_stream z_;
    bool stored_;
    bool ready_ = false;
    bool initialised_ = false;
};

// The deflating threads.  They take no signal: the process's signals go to
// the thread that runs the interpreter.  With no thread asked for or to be
// had (a process limit), jobs are done on the writing thread instead.
class DeflatePool {
   public:
    DeflatePool(unsigned threads, int level, bool stored) : level_(level), stored_(stored) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            threads_.reserve(threads);
            for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
            // The threads started so far do the work (none: the writing
            // thread does); the signal mask is restored either way.
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (threads_.empty()) inline_ = std::make_unique<Deflater>(level, stored);
    }

    ~DeflatePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        todo_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void submit(Job* job) {
        if (inline_) {
            job->error = inline_->run(*job);
            job->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(job);
        }
        todo_.notify_one();
    }

    // True once the job is done; waits up to `bound` for it.
    bool wait(const Job* job, milliseconds bound) {
        if (inline_) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, bound, [job] { return job->done; });
    }

   private:
    void work() {
        Deflater deflater(level_, stored_);
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                todo_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                job = queue_.front();
                queue_.pop_front();
            }
            int error = deflater.run(*job);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->error = error;
                job->done = true;
            }
            done_.notify_all();
        }
    }

    int level_;
    bool stored_;
    std::mutex mutex_;
    std::condition_variable todo_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    std::unique_ptr<Deflater> inline_;
};

// ----------------------------------------------------------------- members --

// What the central directory needs of a member.
struct Placed {
    bool written = false;
    bool directory = false;
    // 64-bit sizes in the local header.
    bool zip64 = false;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t mode = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
};

// The modification time as zip's MS-DOS date and time, in local time, kept
// within the years the format can hold (1980 to 2107).  A time too far off
// for the calendar to convert is clamped the same way.
void set_dos_time(Placed& placed, const struct stat& st) {
    struct tm tm {};
    time_t seconds = st.st_mtim.tv_sec;
    long long year = 1980;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (localtime_r(&seconds, &tm) != nullptr) {
        if (tm.tm_year + 1900LL >= 1980) {
            year = tm.tm_year + 1900LL;
            month = tm.tm_mon + 1;
            day = tm.tm_mday;
            hour = tm.tm_hour;
            minute = tm.tm_min;
            second = tm.tm_sec;
        }
    } else if (seconds > 0) {
        year = 2108;
    }
    if (year > 2107) {
        year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 59;
    }
    placed.dos_date = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
    placed.dos_time = static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// Reads the members in order: a member of more than one block block by
// block, smaller ones whole, several to a batch.
class Reader {
   public:
    Reader(const std::vector<Member>& members, std::size_t block, std::vector<Placed>& placed,
           std::vector<Omitted>& omitted)
        : members_(members), block_(block), placed_(placed), omitted_(omitted) {}

    // Fills `job` with the next piece of work.  False once every member is
    // read.
    bool next(Job& job) {
        job.reset();
        if (file_) {
            stream(job);
            return true;
        }
        while (index_ < members_.size() && job.pieces.size() < kBatchMembers && job.in.size() < block_) {
            if (members_[index_].directory) {
                add_directory(job);
                continue;
            }
            if (!open_file()) {
                ++index_;
                continue;
            }
            if (ahead_.size() == block_) {
                // More than a block, maybe: a job of its own once the batch
                // so far is out.
                if (!job.pieces.empty()) break;
                stream(job);
                return true;
            }
            Piece piece;
            piece.member = index_++;
            piece.in_at = job.in.size();
            piece.in_size = ahead_.size();
            job.in.insert(job.in.end(), ahead_.begin(), ahead_.end());
            job.pieces.push_back(piece);
            file_.reset();
        }
        if (job.pieces.empty()) return false;
        job.no_data = std::all_of(job.pieces.begin(), job.pieces.end(), [](const Piece& p) { return p.directory; });
        return true;
    }

   private:
    void omit(Omission why, int err = 0) {
        if (why == Omission::kFailed && !entry_error(err)) throw IoError{err, members_[index_].path};
        omitted_.push_back({members_[index_].path, why, err});
    }

    void stream(Job& job) {
        // `ahead_` holds this block; reading the next one tells whether this
        // is the member's last.
        job.in.swap(ahead_);
        bool last = job.in.size() < block_;
        if (!last) {
            try {
                read_block(file_->get(), ahead_, block_, members_[index_].path);
            } catch (const IoError& e) {
                abort(job, e.err);
                return;
            }
            last = ahead_.empty();
        }
        job.member = index_;
        job.first = first_;
        job.last = last;
        job.dict.swap(tail_);
        if (!last) {
            auto window = static_cast<std::ptrdiff_t>(std::min(kWindow, job.in.size()));
            tail_.assign(job.in.end() - window, job.in.end());
        }
        first_ = false;
        if (last) {
            file_.reset();
            ++index_;
        }
    }

    // The member's read failed part way: the writer takes back what it
    // wrote of it, and the member is left out.
    void abort(Job& job, int err) {
        omit(Omission::kFailed, err);
        job.in.clear();
        job.member = index_++;
        job.abort = job.no_data = true;
        file_.reset();
        ahead_.clear();
        tail_.clear();
    }

    void add_directory(Job& job) {
        const Member& member = members_[index_];
        struct stat st;
        if (::stat(member.path.c_str(), &st) != 0) {
            omit(Omission::kFailed, errno);
            ++index_;
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            omit(Omission::kNotRegular);
            ++index_;
            return;
        }
        Placed& placed = placed_[index_];
        placed.directory = true;
        placed.mode = static_cast<std::uint32_t>(st.st_mode & 0xFFFF);
        set_dos_time(placed, st);
        Piece piece;
        piece.member = index_++;
        piece.directory = true;
        piece.in_at = job.in.size();
        job.pieces.push_back(piece);
    }

    // Opens the current member and reads its first block; false when it is
    // left out: no longer a regular file (never waiting on a pipe that took
    // its place), gone since the folder was listed, or unreadable.
    bool open_file() {
        const Member& member = members_[index_];
        int fd = open_path(member.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            omit(err == ENXIO || err == ELOOP ? Omission::kNotRegular : Omission::kFailed, err);
            return false;
        }
        auto file = std::make_unique<Fd>(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            omit(Omission::kFailed, errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            omit(Omission::kNotRegular);
            return false;
        }
        Placed& placed = placed_[index_];
        placed.mode = static_cast<std::uint32_t>(st.st_mode & 0xFFFF);
        placed.zip64 = static_cast<std::uint64_t>(st.st_size) >= kZip64Room;
        set_dos_time(placed, st);
        try {
            read_block(fd, ahead_, block_, member.path, static_cast<std::size_t>(st.st_size));
        } catch (const IoError& e) {
            omit(Omission::kFailed, e.err);
            return false;
        }
        file_ = std::move(file);
        first_ = true;
        tail_.clear();
        return true;
    }

    const std::vector<Member>& members_;
    std::size_t block_;
    std::vector<Placed>& placed_;
    std::vector<Omitted>& omitted_;
    std::size_t index_ = 0;
    std::unique_ptr<Fd> file_;
    bool first_ = false;
    Bytes ahead_;
    Bytes tail_;
};

// --------------------------------------------------------------- the file --

class Out {
   public:
    explicit Out(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

    std::uint64_t pos() const { return flushed_ + buffer_.size(); }

    void put(const std::uint8_t* data, std::size_t size) {
        if (buffer_.size() + size > kBuffer) flush();
        if (size >= kBuffer) {
            write_all(fd_, data, size);
            flushed_ += size;
            return;
        }
        buffer_.insert(buffer_.end(), data, data + size);
    }
    void put(const Bytes& bytes) { put(bytes.data(), bytes.size()); }

    // Rewrites bytes already put at `at`.
    void patch(std::uint64_t at, const Bytes& bytes) {
        if (at >= flushed_) {
            std::memcpy(buffer_.data() + (at - flushed_), bytes.data(), bytes.size());
            return;
        }
        flush();
        pwrite_all(fd_, bytes.data(), bytes.size(), at);
    }

    // Takes back everything put from `at` on.
    void rewind(std::uint64_t at) {
        if (at >= flushed_) {
            buffer_.resize(at - flushed_);
            return;
        }
        buffer_.clear();
        if (::ftruncate(fd_, static_cast<off_t>(at)) != 0) throw IoError{errno, {}};
        if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) throw IoError{errno, {}};
        flushed_ = at;
    }

    void flush() {
        if (buffer_.empty()) return;
        write_all(fd_, buffer_.data(), buffer_.size());
        flushed_ += buffer_.size();
        buffer_.clear();
    }

   private:
    static constexpr std::size_t kBuffer = std::size_t{1} << 20;
    int fd_;
    std::uint64_t flushed_ = 0;
    Bytes buffer_;
};

// Little-endian fields.
class Record {
   public:
    Record& u16(std::uint64_t v) { return le(v, 2); }
    Record& u32(std::uint64_t v) { return le(v, 4); }
    Record& u64(std::uint64_t v) { return le(v, 8); }
    Record& raw(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    Record& raw(const Bytes& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

   private:
    Record& le(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes bytes_;
};

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past
// U+10FFFF.  Readers refuse a name flagged as UTF-8 that is not.
bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(more) >= text.size()) return false;
        for (int k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return false;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// ASCII names as they are; other names flagged as UTF-8 when they are, and
// otherwise kept as the file system's bytes.
std::uint16_t name_flags(const std::string& name) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && valid_utf8(name) ? kUtf8Name : 0;
}

class Writer {
   public:
    Writer(Out& out, const std::vector<Member>& members, std::vector<Placed>& placed, bool stored)
        : out_(out), members_(members), placed_(placed), method_(stored ? kStored : kDeflated), stored_(stored) {}

    void put(const Job& job) {
        if (job.abort) {
            take_back(job.member);
            return;
        }
        if (!job.pieces.empty()) {
            for (const Piece& piece : job.pieces) put_piece(job, piece);
            return;
        }
        Placed& placed = placed_[job.member];
        if (job.first) begin(job.member, placed);
        const Bytes& data = stored_ ? job.in : job.out;
        out_.put(data);
        placed.crc =
            static_cast<std::uint32_t>(crc32_combine(placed.crc, job.crc, static_cast<z_off_t>(job.in.size())));
        placed.size += job.in.size();
        placed.compressed += data.size();
        if (!placed.zip64 && (placed.size >= kMax32 || placed.compressed >= kMax32)) {
            // It grew past 4 GiB while it was read, too late for 64-bit
            // sizes in its local header.
            throw IoError{EOVERFLOW, members_[job.member].path};
        }
        if (job.last) finish(job.member, placed);
    }

    void directory() {
        std::uint64_t start = out_.pos();
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!placed_[i].written) continue;
            out_.put(central(members_[i], placed_[i]).bytes());
            ++count;
        }
        std::uint64_t end = out_.pos();
        std::uint64_t size = end - start;
        if (count >= kMax16 || size >= kMax32 || start >= kMax32) {
            Record zip64;
            zip64.u32(0x06064b50).u64(44).u16(kMadeOnUnix | kVersionZip64).u16(kVersionZip64).u32(0).u32(0);
            zip64.u64(count).u64(count).u64(size).u64(start);
            zip64.u32(0x07064b50).u32(0).u64(end).u32(1);
            out_.put(zip64.bytes());
        }
        Record last;
        last.u32(0x06054b50).u16(0).u16(0).u16(std::min(count, kMax16)).u16(std::min(count, kMax16));
        last.u32(std::min(size, kMax32)).u32(std::min(start, kMax32)).u16(0);
        out_.put(last.bytes());
    }

   private:
    void put_piece(const Job& job, const Piece& piece) {
        Placed& placed = placed_[piece.member];
        begin(piece.member, placed);
        if (piece.directory) return;
        std::size_t at = stored_ ? piece.in_at : piece.out_at;
        std::size_t size = stored_ ? piece.in_size : piece.out_size;
        out_.put((stored_ ? job.in : job.out).data() + at, size);
        placed.crc = piece.crc;
        placed.size = piece.in_size;
        placed.compressed = size;
        finish(piece.member, placed);
    }

    void take_back(std::size_t index) {
        Placed& placed = placed_[index];
        if (placed.written) out_.rewind(placed.offset);
        placed = Placed{};
    }

    std::uint16_t method(const Placed& placed) const { return placed.directory ? kStored : method_; }

    void begin(std::size_t index, Placed& placed) {
        const std::string& name = members_[index].name;
        if (name.size() > kMax16) throw IoError{ENAMETOOLONG, members_[index].path};
        placed.written = true;
        placed.offset = out_.pos();
        Record local;
        local.u32(0x04034b50).u16(placed.zip64 ? kVersionZip64 : kVersion).u16(name_flags(name));
        local.u16(method(placed)).u16(placed.dos_time).u16(placed.dos_date);
        // CRC and sizes are filled in once the member is written.
        local.u32(0).u32(placed.zip64 ? kMax32 : 0).u32(placed.zip64 ? kMax32 : 0);
        local.u16(name.size()).u16(placed.zip64 ? 20 : 0).raw(name);
        if (placed.zip64) local.u16(1).u16(16).u64(0).u64(0);
        out_.put(local.bytes());
    }

    void finish(std::size_t index, const Placed& placed) {
        Record sums;
        sums.u32(placed.crc);
        if (!placed.zip64) sums.u32(placed.compressed).u32(placed.size);
        out_.patch(placed.offset + 14, sums.bytes());
        if (placed.zip64) {
            Record sizes;
            sizes.u64(placed.size).u64(placed.compressed);
            out_.patch(placed.offset + kLocalHeader + members_[index].name.size() + 4, sizes.bytes());
        }
    }

    Record central(const Member& member, const Placed& placed) const {
        // Values too large for their 32-bit field go to the zip64 field, in
        // the order the format sets; a member with 64-bit sizes in its local
        // header has them here too.
        bool big_sizes = placed.zip64 || placed.size >= kMax32 || placed.compressed >= kMax32;
        bool big_offset = placed.offset >= kMax32;
        Record extra;
        if (big_sizes) extra.u64(placed.size).u64(placed.compressed);
        if (big_offset) extra.u64(placed.offset);
        std::uint16_t version = big_sizes || big_offset ? kVersionZip64 : kVersion;
        std::uint32_t attributes = placed.mode << 16 | (placed.directory ? kDosDirectory : 0);
        Record entry;
        entry.u32(0x02014b50).u16(kMadeOnUnix | version).u16(version).u16(name_flags(member.name));
        entry.u16(method(placed)).u16(placed.dos_time).u16(placed.dos_date);
        entry.u32(placed.crc).u32(big_sizes ? kMax32 : placed.compressed).u32(big_sizes ? kMax32 : placed.size);
        std::size_t extra_size = extra.bytes().empty() ? 0 : extra.bytes().size() + 4;
        entry.u16(member.name.size()).u16(extra_size).u16(0).u16(0).u16(0).u32(attributes);
        entry.u32(big_offset ? kMax32 : placed.offset).raw(member.name);
        if (extra_size > 0) entry.u16(1).u16(extra.bytes().size()).raw(extra.bytes());
        return entry;
    }

    Out& out_;
    const std::vector<Member>& members_;
    std::vector<Placed>& placed_;
    std::uint16_t method_;
    bool stored_;
};

// How many blocks the members' bytes make, by their sizes when listed: a
// small run directory needs no more threads than that.
std::uint64_t blocks_in(const std::vector<Member>& members, std::size_t block) {
    std::uint64_t bytes = 0;
    for (const Member& member : members) bytes += member.size;
    return (bytes + block - 1) / block;
}

void write_members(Out& out, const std::vector<Member>& members, std::vector<Placed>& placed,
                   std::vector<Omitted>& omitted, const Settings& settings) {
    // Stored members need only their CRC, which the writing thread keeps
    // up with.
    unsigned threads = settings.threads;
    if (settings.stored) {
        threads = 0;
    } else if (threads == 0) {
        threads =
            static_cast<unsigned>(std::clamp<std::uint64_t>(blocks_in(members, settings.block), 1, usable_cores()));
    }
    const std::size_t in_flight = 2 * std::size_t{std::max(threads, 1u)};
    std::vector<std::unique_ptr<Job>> spare;
    std::deque<std::unique_ptr<Job>> flight;
    // Declared after the jobs, so its threads are joined before any job
    // they may still hold is freed.
    DeflatePool pool(threads, settings.level, settings.stored);
    Reader reader(members, settings.block, placed, omitted);
    Writer writer(out, members, placed, settings.stored);
    Poller poller(settings);
    bool more = true;
    for (;;) {
        while (more && flight.size() < in_flight) {
            std::unique_ptr<Job> job;
            if (spare.empty()) {
                job = std::make_unique<Job>();
            } else {
                job = std::move(spare.back());
                spare.pop_back();
            }
            if (!reader.next(*job)) {
                more = false;
                break;
            }
            if (!job->no_data) pool.submit(job.get());
            flight.push_back(std::move(job));
            poller.when_due();
        }
        if (flight.empty()) break;
        Job& job = *flight.front();
        if (!job.no_data) {
            while (!pool.wait(&job, kPollEvery)) poller.now();
        }
        if (job.error == Z_MEM_ERROR) throw std::bad_alloc();
        if (job.error != Z_OK) {
            std::size_t member = job.pieces.empty() ? job.member : job.pieces.front().member;
            throw std::runtime_error("deflate failed on a block of " + members[member].path);
        }
        writer.put(job);
        spare.push_back(std::move(flight.front()));
        flight.pop_front();
        poller.when_due();
    }
    writer.directory();
}

}  // namespace

Listing list_tree(const std::string& root, bool directories, const std::optional<FileId>& skip,
                  const Settings& settings) {
    Listing listing;
    Lister(directories, skip, settings, listing).run(root);
    return listing;
}

std::vector<Omitted> write_zip(int fd, const std::vector<Member>& members, const Settings& settings) {
    std::vector<Placed> placed(members.size());
    std::vector<Omitted> omitted;
    Out out(fd);
    write_members(out, members, placed, omitted, settings);
    out.flush();
    return omitted;
}

}  // namespace bremlo::purvane_main::zip
