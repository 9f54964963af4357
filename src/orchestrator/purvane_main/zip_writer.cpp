// Parallel deflate into a standard zip file.
//
// A member's content is cut into blocks.  Each block is deflated raw on a
// thread of the pool, primed with the last 32 KiB of the block before it as
// its dictionary, and ends on a byte boundary (a sync flush), so that the
// blocks' outputs, written one after another, make one deflate stream; the
// last block ends the stream.  The CRC-32 of each block is combined into the
// member's.  The writing thread reads the blocks, hands them out, and writes
// the finished ones in order; at most two blocks per thread are in flight,
// whatever the sizes, so memory stays bounded.
#include "zip_writer.hpp"

#include <fcntl.h>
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
    // Closes now; errno is kept on failure (a quota or a network file
    // system may report a failed write only here).
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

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
void read_block(int fd, Bytes& into, std::size_t block, const std::string& path) {
    into.resize(block);
    std::size_t got = 0;
    while (got < block) {
        ssize_t done = ::read(fd, into.data() + got, block - got);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw IoError{errno, path};
        if (done == 0) break;
        got += static_cast<std::size_t>(done);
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

// ------------------------------------------------------------------ blocks --

struct Job {
    std::size_t member = 0;
    bool first = false;
    bool last = false;
    // A member with no data of its own (a directory entry).
    bool stored = false;
    Bytes in;
    Bytes dict;
    Bytes out;
    std::uint32_t crc = 0;
    // Set by the pool, under its lock.
    bool done = false;
    int error = Z_OK;
};

class Deflater {
   public:
    explicit Deflater(int level) {
        std::memset(&z_, 0, sizeof z_);
        ready_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates job.in into job.out; a zlib status.
    int run(Job& job) {
        if (!ready_) return Z_MEM_ERROR;
        try {
            return deflate_block(job);
        } catch (const std::bad_alloc&) {
            return Z_MEM_ERROR;
        }
    }

   private:
    int deflate_block(Job& job) {
        job.crc = static_cast<std::uint32_t>(crc32_z(0, job.in.data(), job.in.size()));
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

    z_stream z_;
    bool ready_ = false;
};

// The deflating threads.  They take no signal: the process's signals go to
// the thread that runs the interpreter.  With no thread to be had (a process
// limit), blocks are deflated on the writing thread instead.
class DeflatePool {
   public:
    DeflatePool(unsigned threads, int level) : level_(level) {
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
        if (threads_.empty()) inline_ = std::make_unique<Deflater>(level);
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
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, bound, [job] { return job->done; });
    }

   private:
    void work() {
        Deflater deflater(level_);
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
// within the years the format can hold (1980 to 2107).
void set_dos_time(Placed& placed, const struct stat& st) {
    struct tm tm {};
    time_t seconds = st.st_mtim.tv_sec;
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (localtime_r(&seconds, &tm) != nullptr && tm.tm_year + 1900 >= 1980) {
        year = tm.tm_year + 1900;
        month = tm.tm_mon + 1;
        day = tm.tm_mday;
        hour = tm.tm_hour;
        minute = tm.tm_min;
        second = tm.tm_sec;
    }
    if (year > 2107) {
        year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 59;
    }
    placed.dos_date = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
    placed.dos_time = static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// Reads the members in order, block by block.
class Reader {
   public:
    Reader(const std::vector<Member>& members, std::size_t block, std::vector<Placed>& placed,
           std::vector<std::size_t>& skipped)
        : members_(members), block_(block), placed_(placed), skipped_(skipped) {}

    // Fills `job` with the next piece of the archive: a block of a file or a
    // member without data.  False once every member is read.
    bool next(Job& job) {
        job.dict.clear();
        job.stored = false;
        while (!file_) {
            if (index_ == members_.size()) return false;
            if (members_[index_].directory) {
                add_directory(job);
                return true;
            }
            if (open_file()) break;
            skipped_.push_back(index_++);
        }
        // `ahead_` holds this block; reading the next one tells whether this
        // is the member's last.
        job.in.swap(ahead_);
        bool last = job.in.size() < block_;
        if (!last) {
            read_block(file_->get(), ahead_, block_, members_[index_].path);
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
        return true;
    }

   private:
    void add_directory(Job& job) {
        const Member& member = members_[index_];
        struct stat st;
        if (::stat(member.path.c_str(), &st) != 0) throw IoError{errno, member.path};
        Placed& placed = placed_[index_];
        placed.directory = true;
        placed.mode = static_cast<std::uint32_t>(st.st_mode & 0xFFFF);
        set_dos_time(placed, st);
        job.in.clear();
        job.member = index_++;
        job.first = job.last = job.stored = true;
    }

    // Opens the current member; false when it is no longer a regular file
    // (never waiting on a pipe that took its place) or is gone since the
    // folder was listed.
    bool open_file() {
        const Member& member = members_[index_];
        int fd = open_path(member.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && (errno == ENXIO || errno == ELOOP || errno == ENOENT)) return false;
        if (fd < 0) throw IoError{errno, member.path};
        auto file = std::make_unique<Fd>(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) throw IoError{errno, member.path};
        if (!S_ISREG(st.st_mode)) return false;
        Placed& placed = placed_[index_];
        placed.mode = static_cast<std::uint32_t>(st.st_mode & 0xFFFF);
        placed.zip64 = static_cast<std::uint64_t>(st.st_size) >= kZip64Room;
        set_dos_time(placed, st);
        read_block(fd, ahead_, block_, member.path);
        file_ = std::move(file);
        first_ = true;
        tail_.clear();
        return true;
    }

    const std::vector<Member>& members_;
    std::size_t block_;
    std::vector<Placed>& placed_;
    std::vector<std::size_t>& skipped_;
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

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (more < 0 || i + static_cast<std::size_t>(more) >= text.size()) return false;
        for (int k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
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
    Writer(Out& out, const std::vector<Member>& members, std::vector<Placed>& placed)
        : out_(out), members_(members), placed_(placed) {}

    void put(const Job& job) {
        Placed& placed = placed_[job.member];
        if (job.first) begin(job.member, placed);
        if (job.stored) return;
        out_.put(job.out);
        placed.crc =
            static_cast<std::uint32_t>(crc32_combine(placed.crc, job.crc, static_cast<z_off_t>(job.in.size())));
        placed.size += job.in.size();
        placed.compressed += job.out.size();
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
    void begin(std::size_t index, Placed& placed) {
        const std::string& name = members_[index].name;
        if (name.size() > kMax16) throw IoError{ENAMETOOLONG, members_[index].path};
        placed.written = true;
        placed.offset = out_.pos();
        Record local;
        local.u32(0x04034b50).u16(placed.zip64 ? kVersionZip64 : kVersion).u16(name_flags(name));
        local.u16(placed.directory ? kStored : kDeflated).u16(placed.dos_time).u16(placed.dos_date);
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

    static Record central(const Member& member, const Placed& placed) {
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
        entry.u16(placed.directory ? kStored : kDeflated).u16(placed.dos_time).u16(placed.dos_date);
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
};

void poll(const Settings& settings, std::chrono::steady_clock::time_point& last) {
    last = std::chrono::steady_clock::now();
    if (settings.poll && !settings.poll()) throw Stopped{};
}

// How many blocks the members' bytes make, by their sizes now: a small run
// directory needs no more threads than that.
std::uint64_t blocks_in(const std::vector<Member>& members, std::size_t block) {
    std::uint64_t bytes = 0;
    for (const Member& member : members) {
        struct stat st;
        if (member.directory || ::stat(member.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return (bytes + block - 1) / block;
}

void write_members(Out& out, const std::vector<Member>& members, std::vector<Placed>& placed,
                   std::vector<std::size_t>& skipped, const Settings& settings) {
    unsigned threads = settings.threads;
    if (threads == 0) {
        threads =
            static_cast<unsigned>(std::clamp<std::uint64_t>(blocks_in(members, settings.block), 1, usable_cores()));
    }
    const std::size_t in_flight = 2 * std::size_t{threads};
    std::vector<std::unique_ptr<Job>> spare;
    std::deque<std::unique_ptr<Job>> flight;
    // Declared after the jobs, so its threads are joined before any job
    // they may still hold is freed.
    DeflatePool pool(threads, settings.level);
    Reader reader(members, settings.block, placed, skipped);
    Writer writer(out, members, placed);
    auto last_poll = std::chrono::steady_clock::now();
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
            job->done = false;
            job->error = Z_OK;
            if (!reader.next(*job)) {
                more = false;
                break;
            }
            if (!job->stored) pool.submit(job.get());
            flight.push_back(std::move(job));
        }
        if (flight.empty()) break;
        Job& job = *flight.front();
        if (!job.stored) {
            while (!pool.wait(&job, kPollEvery)) poll(settings, last_poll);
        }
        if (job.error == Z_MEM_ERROR) throw std::bad_alloc();
        if (job.error != Z_OK) throw std::runtime_error("deflate failed on a block of " + members[job.member].path);
        writer.put(job);
        spare.push_back(std::move(flight.front()));
        flight.pop_front();
        if (std::chrono::steady_clock::now() - last_poll >= kPollEvery) poll(settings, last_poll);
    }
    writer.directory();
}

}  // namespace

std::vector<std::size_t> write_zip(const std::string& out_path, const std::vector<Member>& members,
                                   const Settings& settings) {
    Fd fd(open_path(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw IoError{errno, out_path};
    std::vector<Placed> placed(members.size());
    std::vector<std::size_t> skipped;
    Out out(fd.get());
    write_members(out, members, placed, skipped, settings);
    out.flush();
    if (fd.close() != 0 && errno != EINTR) throw IoError{errno, {}};
    return skipped;
}

}  // namespace bremlo::purvane_main::zip
