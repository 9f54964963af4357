#include "lifetime.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
// What a log line shows of one command line at most.
constexpr size_t kMaxDescription = 400;
// Seconds allowed to processes to go after SIGKILL (one in uninterruptible
// sleep may take a moment) before the wait is given up.
constexpr double kKillWait = 2.0;
// Looks, 5 ms apart, for the arguments of a process that shows none yet.
constexpr int kArgumentLooks = 20;
// Seconds between looks at processes that no pidfd could be had for, when
// none could be had for any of them.
constexpr double kBlindLook = 0.02;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The fields of /proc/PID/stat after the command name, which may hold
// blanks and parentheses itself.
std::string stat_tail(pid_t pid) {
    std::string stat = read_file(proc_path(pid, "stat"));
    auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

std::vector<pid_t> numeric_entries(const std::string& dir) {
    std::vector<pid_t> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* entry = readdir(d)) {
        std::string_view name(entry->d_name);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) continue;
        out.push_back(static_cast<pid_t>(std::stol(std::string(name))));
    }
    closedir(d);
    return out;
}

// The kernel lists each thread's children where it may; otherwise every
// process is looked at for its parent.
bool children_listed() {
    static const bool listed =
        access(proc_path(getpid(), "task").append("/").append(std::to_string(getpid())).append("/children").c_str(),
               R_OK) == 0;
    return listed;
}

// `argv` (in str_of's form) masked, and cut after kMaxDescription bytes on
// a character boundary.  The whole command is masked before the cut: a
// secret or URL cut short, or one of several words, would no longer be
// recognised.  The kernel bounds a command line.
std::string printable_command(const std::vector<std::string>& argv) {
    std::string joined;
    for (const auto& word : mask_secret_args(argv)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    std::string shown = str_of(mask_text(text_from(joined)));
    if (shown.size() <= kMaxDescription) return shown;
    size_t cut = kMaxDescription;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    return shown.substr(0, cut) + "...";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using Reaped = std::function<void(pid_t, int)>;

// Reaps `pid` when it is a child of this process that has ended; true then.
bool reap_ended(pid_t pid, const Reaped& reaped) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    if (reaped) reaped(pid, status);
    return true;
}

// A process being ended, held by its pidfd where one could be had: a
// signal through it never reaches another process that took the pid over.
// Without one (no descriptor left) it is signalled by its pid, only while
// that still names it, and looked at now and then; a pidfd opened later is
// kept only for the process it was meant for (the same start time).
class Target {
   public:
    explicit Target(pid_t pid) : pid_(pid), start_(process_start(pid)) {}
    Target(Target&& other) noexcept
        : pid_(other.pid_),
          start_(other.start_),
          fd_(std::exchange(other.fd_, -1)),
          signalled_(other.signalled_),
          stopped_(other.stopped_) {}
    Target& operator=(Target&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(start_, other.start_);
        std::swap(fd_, other.fd_);
        std::swap(signalled_, other.signalled_);
        std::swap(stopped_, other.stopped_);
        return *this;
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (fd_ >= 0) ::close(fd_);
    }

    pid_t pid() const { return pid_; }
    unsigned long long start() const { return start_; }
    int fd() const { return fd_; }
    bool stopped() const { return stopped_; }

    // False when the process is gone (a child of ours that ended is a
    // zombie: its pidfd opens, and reads as ended).
    bool open() {
        if (fd_ >= 0) return true;
        if (signalled_ && start_ != 0) {
            // Its pid another process's by now: it is gone.  (Looked at
            // before the pidfd is opened: the look needs a descriptor too.
            // Neither start may have been readable, with none left.)
            unsigned long long now = process_start(pid_);
            if (now != 0 && now != start_) return false;
        }
        fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        return fd_ >= 0 || errno != ESRCH;
    }

    // Whether it has ended: its pidfd reads so, or (without one) its pid is
    // free or its own child of ours was reaped (neither reads a file, for
    // which no descriptor may be left).
    bool ended(const Reaped& reaped) {
        if (fd_ >= 0) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) return false;
            reap_ended(pid_, reaped);
            return true;
        }
        return reap_ended(pid_, reaped) || (kill(pid_, 0) != 0 && errno == ESRCH);
    }

    // Through its pidfd; by its pid only when `by_pid` allows.
    void signal(int signum, bool by_pid) {
        if (signum == SIGSTOP) stopped_ = true;
        if (fd_ >= 0) {
            syscall(SYS_pidfd_send_signal, fd_, signum, nullptr, 0);
        } else if (by_pid) {
            signalled_ = true;
            kill(pid_, signum);
        }
    }

   private:
    pid_t pid_;
    unsigned long long start_;
    int fd_ = -1;
    bool signalled_ = false;  // by its pid, before it had a pidfd
    bool stopped_ = false;
};

// Waits up to `seconds` for one of `fds` to be readable (with none, the
// whole while).  Signal handlers run meanwhile (through Python, which may
// raise); other threads run too.
void wait_readable(std::vector<int> fds, double seconds) {
    std::vector<pollfd> entries;
    for (int fd : fds) entries.push_back({fd, POLLIN, 0});
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const double left = seconds - seconds_since(start);
        if (left <= 0) return;
        int ready = 0;
        {
            py::gil_scoped_release unlocked;
            ready = poll(entries.data(), entries.size(), static_cast<int>(left * 1000) + 1);
        }
        if (ready >= 0) return;
        if (errno != EINTR) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace

namespace {

// The SignalsHeld alive on this thread, and the signals to hand back once
// the outermost one ends.
thread_local int holds_alive = 0;
thread_local std::vector<int> handed_back;

}  // namespace

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signum : kStopSignals) sigaddset(&held, signum);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
    ++holds_alive;
}

SignalsHeld::~SignalsHeld() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    if (--holds_alive > 0) return;
    // Their handler runs at the interpreter's next look at signals.
    for (int signum : handed_back) PyErr_SetInterruptEx(signum);
    handed_back.clear();
}

bool hand_back_after_hold(int signum) {
    if (holds_alive == 0) return false;
    if (std::find(handed_back.begin(), handed_back.end(), signum) == handed_back.end()) handed_back.push_back(signum);
    return true;
}

bool is_live(pid_t pid) {
    std::istringstream fields(stat_tail(pid));
    std::string state;
    if (!(fields >> state)) return false;
    return state != "Z" && state != "X";
}

pid_t parent_of(pid_t pid) {
    std::istringstream fields(stat_tail(pid));
    std::string state;
    long ppid = 0;
    if (!(fields >> state >> ppid)) return 0;
    return static_cast<pid_t>(ppid);
}

unsigned long long process_start(pid_t pid) {
    // The 22nd field of stat, the 20th after the command name.
    std::istringstream fields(stat_tail(pid));
    std::string field;
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    unsigned long long start = 0;
    return fields >> start ? start : 0;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    if (children_listed()) {
        std::string tasks = proc_path(pid, "task");
        for (pid_t tid : numeric_entries(tasks)) {
            std::istringstream list(read_file(tasks + "/" + std::to_string(tid) + "/children"));
            for (long child = 0; list >> child;) out.push_back(static_cast<pid_t>(child));
        }
        return out;
    }
    for (pid_t other : numeric_entries("/proc")) {
        if (parent_of(other) == pid) out.push_back(other);
    }
    return out;
}

std::vector<pid_t> live_descendants(const std::vector<pid_t>& keep, pid_t root, const std::vector<pid_t>& skip) {
    std::vector<pid_t> out;
    std::unordered_set<pid_t> walked;
    const pid_t self = getpid();
    std::deque<pid_t> parents{root == 0 ? self : root};
    while (!parents.empty()) {
        pid_t parent = parents.front();
        parents.pop_front();
        for (pid_t child : children_of(parent)) {
            if (listed(keep, child) || !walked.insert(child).second) continue;
            parents.push_back(child);
            // Never the sweeping process itself (a cleaner's process forked
            // without exec that returns from the clean sweeps as its copy).
            if (!listed(skip, child) && child != self && is_live(child)) out.push_back(child);
        }
    }
    return out;
}

std::string describe_process(pid_t pid) {
    // A process that has only just been started may not show its arguments
    // yet: whoever started it resumes (vfork) before the kernel has set them
    // up.  A live process shows them a moment later.
    std::string raw = read_file(proc_path(pid, "cmdline"));
    for (int look = 0; raw.empty() && look < kArgumentLooks && is_live(pid); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        raw = read_file(proc_path(pid, "cmdline"));
    }
    std::vector<std::string> argv;
    for (size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        argv.push_back(str_of_bytes(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    if (!argv.empty()) return printable_command(argv);
    std::string comm = read_file(proc_path(pid, "comm"));
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "[" + str_of_bytes(comm) + "]";
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        if (!out.empty()) out += ", ";
        out += std::to_string(pid) + " (" + describe_process(pid) + ")";
    }
    return out;
}

std::string process_env(pid_t pid, const char* name) {
    std::string env = read_file(proc_path(pid, "environ"));
    std::string key = std::string(name) + "=";
    for (size_t start = 0; start < env.size();) {
        auto end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        if (env.compare(start, key.size(), key) == 0) return env.substr(start + key.size(), end - start - key.size());
        start = end + 1;
    }
    return {};
}

namespace {

// The device whose cleaner left `pid` ("" for none known).
std::string device_of(const LeftoverSweep& sweep, pid_t pid) {
    if (!sweep.device.empty()) return sweep.device;
    if (sweep.owner) return sweep.owner(pid).value_or("");
    return str_of_bytes(process_env(pid, kCleanDeviceEnv));
}

// One warning for each device whose cleaner left some of `found`, one for
// those of no known device: "Ending processes ..." or, with `unended`,
// what could not be ended.
void warn_leftovers(const LeftoverSweep& sweep, const std::vector<pid_t>& found, bool unended = false) {
    // In order of first appearance: device name -> its processes.
    std::vector<std::pair<std::string, std::vector<pid_t>>> named;
    for (pid_t pid : found) {
        if (listed(sweep.quiet, pid)) continue;
        std::string device = device_of(sweep, pid);
        auto same = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == device; });
        if (same == named.end()) {
            named.push_back({device, {pid}});
        } else {
            same->second.push_back(pid);
        }
    }
    for (const auto& [device, pids] : named) {
        std::string items = describe_processes(pids);
        std::string whose = device.empty() ? std::string("left running in the run")
                                           : "that the cleaner of device '" + device + "' left running";
        if (unended) {
            sweep.warn("Could not end processes " + whose + " (they outlived SIGKILL): " + items);
        } else {
            sweep.warn("Ending processes " + whose + ": " + items);
        }
    }
}

}  // namespace

RunProcesses RunProcesses::current() {
    RunProcesses run;
    py::object lifetime = imported_module("bremlo.utils.lifetime");
    if (lifetime.is_none()) return run;
    py::object mark = lifetime.attr("run_mark")();
    if (mark.is_none()) return run;
    run.active_ = true;
    run.mark_ = mark.cast<std::string>();
    run.records_ = py::dict(lifetime.attr("run_processes")());
    return run;
}

py::object RunProcesses::record(pid_t pid, unsigned long long start) const {
    if (start == 0) return py::none();
    return records_.attr("get")(py::make_tuple(pid, start));
}

void RunProcesses::refresh() {
    seen_.clear();
    if (!active_) return;
    py::object lifetime = imported_module("bremlo.utils.lifetime");
    if (!lifetime.is_none()) records_ = py::dict(lifetime.attr("run_processes")());
}

bool RunProcesses::marked(pid_t pid) const { return !mark_.empty() && process_env(pid, kRunEnv) == mark_; }

std::optional<std::string> RunProcesses::owner(pid_t pid) {
    if (!active_) return str_of_bytes(process_env(pid, kCleanDeviceEnv));
    // Up the tree to the first process the run knows, or to this process
    // (or one gone): everything on the way is that process's.
    std::vector<pid_t> chain;
    std::optional<std::string> found;
    for (pid_t at = pid; at > 1 && at != getpid() && !listed(chain, at); at = parent_of(at)) {
        if (auto seen = seen_.find(at); seen != seen_.end()) {
            found = seen->second;
            break;
        }
        chain.push_back(at);
        if (py::object recorded = record(at, process_start(at)); !recorded.is_none()) {
            found = str_of(recorded.attr("__getitem__")(1));
            break;
        }
        if (marked(at)) {
            found = str_of_bytes(process_env(at, kCleanDeviceEnv));
            break;
        }
    }
    for (pid_t at : chain) seen_[at] = found;
    return found;
}

LeftoverSweep module_sweep(const ModuleContext& module) {
    LeftoverSweep sweep;
    sweep.grace = module.global("LEFTOVER_GRACE").cast<double>();
    sweep.warn = [module](const std::string& text) { module.log("warning", text_from(text)); };
    return sweep;
}

namespace {

// Rounds of stopping and looking again before a kill: each stops all that
// runs, so only what was forked in between shows in the next.
constexpr int kFreezeRounds = 100;
// Kills, each after what the killed left showed up, before giving up.
constexpr int kKillRounds = 3;

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct LeftoverEnding::State {
    enum class Phase { Grace, Kill, Done };

    LeftoverSweep sweep;
    std::vector<pid_t> keep;
    Phase phase = Phase::Grace;
    std::vector<Target> targets;  // named and not yet seen to end
    std::vector<pid_t> named;     // every process named so far
    Clock::time_point deadline;
    Clock::time_point looked = Clock::now();  // the last advance
    int epoll = -1;
    bool epoll_failed = false;
    int kills = 0;
    std::exception_ptr warning_failed;

    // The sweep's processes not named yet, parents first.
    std::vector<pid_t> look() {
        if (sweep.refresh) sweep.refresh();
        std::vector<pid_t> found = sweep.walk ? sweep.walk(keep) : live_descendants(keep, sweep.root, sweep.skip);
        std::erase_if(found, [&](pid_t pid) { return listed(named, pid) || (sweep.owner && !sweep.owner(pid)); });
        named.insert(named.end(), found.begin(), found.end());
        return found;
    }

    void tell(const std::vector<pid_t>& found, bool unended = false) {
        try {
            warn_leftovers(sweep, found, unended);
        } catch (...) {
            if (!warning_failed) warning_failed = std::current_exception();
        }
    }

    void watch(const Target& target) {
        if (epoll < 0 || target.fd() < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = target.fd();
        epoll_ctl(epoll, EPOLL_CTL_ADD, target.fd(), &event);
    }

    void unwatch(const Target& target) {
        if (epoll >= 0 && target.fd() >= 0) epoll_ctl(epoll, EPOLL_CTL_DEL, target.fd(), nullptr);
    }

    // Holds `pid` (just found) as a target, sent `signum` (0: none yet).
    void hold(pid_t pid, int signum) {
        Target target(pid);
        if (!target.open()) return;  // gone already
        if (signum != 0) {
            target.signal(signum, true);
            target.signal(SIGCONT, true);  // a stopped process must run to see SIGTERM
        }
        watch(target);
        targets.push_back(std::move(target));
    }

    // Whether a target without a pidfd may be signalled by its pid: it
    // still names the process (its start time, or else it is still under
    // the sweep's root, which alone may reap it).
    bool by_pid(const Target& target) {
        if (target.start() != 0) return process_start(target.pid()) == target.start();
        return !sweep.walk && listed(live_descendants({}, sweep.root), target.pid());
    }

    void signal_all(int signum, bool only_running = false) {
        for (Target& target : targets) {
            if (only_running && target.stopped()) continue;
            target.signal(signum, target.fd() < 0 && by_pid(target));
        }
    }

    // Drops the targets that have ended; those without a pidfd get one
    // where one is free now (others that ended may have freed theirs).
    void drop_ended() {
        std::erase_if(targets, [&](Target& target) {
            if (!target.ended(sweep.reaped)) return false;
            unwatch(target);
            return true;
        });
        std::erase_if(targets, [&](Target& target) {
            if (target.fd() >= 0) return false;
            if (!target.open()) return true;
            watch(target);
            return false;
        });
    }

    // Stops everything of the sweep that runs, looking again until no new
    // process shows (a stopped one forks no more), then kills it all.
    void freeze_and_kill() {
        ++kills;
        for (int round = 0; round < kFreezeRounds; ++round) {
            signal_all(SIGSTOP, true);
            std::vector<pid_t> found = look();
            if (found.empty()) break;
            tell(found);
            for (pid_t pid : found) hold(pid, 0);
        }
        signal_all(SIGKILL);
        deadline = after(kKillWait);
    }

    void finish() {
        phase = Phase::Done;
        for (Target& target : targets) unwatch(target);
        targets.clear();
    }
};

LeftoverEnding::LeftoverEnding(LeftoverSweep sweep) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.sweep = std::move(sweep);
    s.keep = s.sweep.keep;
    s.deadline = after(s.sweep.grace);
    std::vector<pid_t> found = s.look();
    if (found.empty()) {
        s.phase = State::Phase::Done;
        return;
    }
    s.tell(found);
    for (pid_t pid : found) s.hold(pid, SIGTERM);
}

LeftoverEnding::~LeftoverEnding() { close(); }

bool LeftoverEnding::done() const { return state_->phase == State::Phase::Done; }

int LeftoverEnding::fileno() {
    State& s = *state_;
    if (s.epoll < 0 && !s.epoll_failed) {
        s.epoll = epoll_create1(EPOLL_CLOEXEC);
        s.epoll_failed = s.epoll < 0;
        for (const Target& target : s.targets) s.watch(target);
    }
    return s.epoll;
}

std::vector<int> LeftoverEnding::fds() const {
    std::vector<int> out;
    for (const Target& target : state_->targets) {
        if (target.fd() >= 0) out.push_back(target.fd());
    }
    return out;
}

double LeftoverEnding::seconds_left() const {
    const State& s = *state_;
    if (s.phase == State::Phase::Done || s.targets.empty()) return 0;
    Clock::time_point due = s.deadline;
    // Those without a pidfd are looked at now and then.
    bool blind = s.epoll_failed ||
                 std::any_of(s.targets.begin(), s.targets.end(), [](const Target& target) { return target.fd() < 0; });
    if (blind)
        due = std::min(
            due, s.looked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlindLook)));
    return std::max(0.0, std::chrono::duration<double>(due - Clock::now()).count());
}

void LeftoverEnding::advance(const std::optional<std::vector<pid_t>>& keep) {
    State& s = *state_;
    if (s.phase != State::Phase::Done) {
        if (keep) s.keep = *keep;
        s.looked = Clock::now();
        s.drop_ended();
        const bool due = Clock::now() >= s.deadline;
        if (s.phase == State::Phase::Grace) {
            if (due) {
                s.freeze_and_kill();
                s.phase = State::Phase::Kill;
            } else if (s.targets.empty()) {
                // What they started on their way out shares their grace.
                std::vector<pid_t> found = s.look();
                if (found.empty()) {
                    s.finish();
                } else {
                    s.tell(found);
                    for (pid_t pid : found) s.hold(pid, 0);
                }
            }
        } else if (s.targets.empty()) {
            std::vector<pid_t> found = s.kills < kKillRounds ? s.look() : std::vector<pid_t>{};
            if (found.empty()) {
                s.finish();
            } else {
                s.tell(found);
                for (pid_t pid : found) s.hold(pid, 0);
                s.freeze_and_kill();
            }
        } else if (due) {
            std::vector<pid_t> left;
            for (const Target& target : s.targets) left.push_back(target.pid());
            s.tell(left, true);
            s.finish();
        }
    }
    if (s.phase == State::Phase::Done && s.warning_failed) std::rethrow_exception(std::exchange(s.warning_failed, {}));
}

void LeftoverEnding::hurry() { state_->deadline = Clock::now(); }

void LeftoverEnding::close() {
    State& s = *state_;
    s.targets.clear();
    if (s.epoll >= 0) ::close(s.epoll);
    s.epoll = -1;
}

size_t LeftoverEnding::named() const { return state_->named.size(); }

size_t end_leftovers(const LeftoverSweep& sweep) {
    LeftoverEnding ending(sweep);
    while (!ending.done()) {
        wait_readable(ending.fds(), ending.seconds_left());
        ending.advance();
    }
    return ending.named();
}

std::vector<pid_t> run_strays(RunProcesses& run, const std::vector<pid_t>& keep) {
    if (!run.active()) return {};
    const std::vector<pid_t> own = live_descendants();
    std::vector<pid_t> kept = keep;
    for (pid_t pid : keep) {
        std::vector<pid_t> below = live_descendants({}, pid);
        kept.insert(kept.end(), below.begin(), below.end());
    }
    // Parents start before their children.
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (pid_t pid : numeric_entries("/proc")) {
        if (pid == getpid() || listed(own, pid) || listed(kept, pid) || !is_live(pid) || !run.owner(pid)) continue;
        found.emplace_back(process_start(pid), pid);
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto& entry : found) out.push_back(entry.second);
    return out;
}

}  // namespace bremlo
