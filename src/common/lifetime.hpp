// Helper processes that must not outlive the run that started them: the
// parent-death signal, starting a child with the stop signals held, and
// ending whatever a process's descendants left running.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_context.hpp"

namespace bremlo {

// Whether `pid` is one of `pids`.
inline bool listed(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Asks for `signum` when this process's parent goes, however it ends (a
// killed parent cannot stop its children itself).  A parent that went
// before the setting took is caught by the check after it: the process
// ends at once.  Call in the child, with the parent's pid known before the
// fork.
inline void end_with_parent(pid_t parent, int signum) {
    if (prctl(PR_SET_PDEATHSIG, signum) == 0 && getppid() != parent) _exit(1);
}

// While alive, the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2) are held back (blocked): a child started meanwhile is never cut
// off from the handle that stops it, and no signal handler runs inside the
// interpreter's at-fork callbacks, which would swallow what it raises.  The
// previous mask comes back at the end; a held signal's handler then runs at
// the next check (call PyErr_CheckSignals to have it run at once).
class SignalsHeld {
   public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // The mask from before: a child started meanwhile sets it back.
    const sigset_t& previous() const { return previous_; }

   private:
    sigset_t previous_;
};

// For the run's handler of a stop signal, which found `signum` blocked on
// its thread: whether a SignalsHeld of this thread is alive, which hands the
// signal to its Python handler again once the outermost one ends (the mask
// it puts back may still block the signal: the program's own).
bool hand_back_after_hold(int signum);

// The live descendants of `root` (0: this process), parents before their
// children, leaving out the processes in `keep` and whatever runs under
// them, and the processes in `skip` themselves (what runs under them is
// listed).
std::vector<pid_t> live_descendants(const std::vector<pid_t>& keep = {}, pid_t root = 0,
                                    const std::vector<pid_t>& skip = {});

// The direct children of `pid`, live or not.
std::vector<pid_t> children_of(pid_t pid);

// Process `pid`'s start time (clock ticks since boot; with the pid, it
// names the process for good), or 0 when it is gone.
unsigned long long process_start(pid_t pid);

// Running or sleeping: neither gone nor a zombie waiting to be reaped.
bool is_live(pid_t pid);

// The parent of `pid`, or 0 when it is gone.
pid_t parent_of(pid_t pid);

// What a log line says of a process: its command line (values of options
// naming a password, secret or token, the passwords of URLs and the run's
// secrets shown as "***"; bytes that are not UTF-8 as str_of_bytes keeps
// them), or "[name]" when it has none.  Calls into Python: hold the GIL.
std::string describe_process(pid_t pid);

// "pid (command), ..." for a log line.
std::string describe_processes(const std::vector<pid_t>& pids);

// The value of `name` in the environment the process started with; empty
// when it has none or it cannot be read.
std::string process_env(pid_t pid, const char* name);

// Seconds that a process left running gets to end after SIGTERM before it is
// killed: the default of each module's LEFTOVER_GRACE.
inline constexpr double kLeftoverGrace = 2.0;

// Set by a device worker in its environment, so that what its cleaner
// starts carries the device's name.
inline constexpr const char* kCleanDeviceEnv = "BREMLO_CLEAN_DEVICE";

// The run's mark, in the environment of every process started for the run.
inline constexpr const char* kRunEnv = "BREMLO_RUN";

// The run's own processes, as the framework's lifetime records tell them
// (bremlo.utils.lifetime): those carrying the run's mark in their
// environment, those written in the run's ledger (a process forked without
// exec shows no mark set after its start), and whatever runs under either.
// Anything else (the caller's children, say) is not the run's.  Calls into
// Python: hold the GIL.
class RunProcesses {
   public:
    // The run this process runs now; with none, every process counts as
    // the run's (named by kCleanDeviceEnv).
    static RunProcesses current();

    // The device `pid` belongs to ("" for none), or nothing when it is not
    // one of the run's.
    std::optional<std::string> owner(pid_t pid);

    // Whether the live process `pid` carries the run's mark.
    bool marked(pid_t pid) const;

    // Whether a run is on (with none, every process is told the run's).
    bool active() const { return active_; }

    // Reads what the ledger has gained since, and forgets what was told.
    void refresh();

   private:
    // (parent, device) of the process (pid, start) in the ledger, or None.
    py::object record(pid_t pid, unsigned long long start) const;

    bool active_ = false;
    std::string mark_;
    py::dict records_;  // (pid, start) -> (parent, device), as the ledger has them
    std::map<pid_t, std::optional<std::string>> seen_;
};

// How a LeftoverEnding (and end_leftovers) goes about it.
struct LeftoverSweep {
    pid_t root = 0;            // whose descendants (0: this process)
    std::vector<pid_t> keep;   // the caller's own, with what runs under them
    std::vector<pid_t> skip;   // the caller's own, left running; what runs under them is not
    std::vector<pid_t> quiet;  // the caller's own on their way out: ended without a word
    std::string device;        // the device all leftovers belong to; else told by `owner`
    // The device a process belongs to, or nothing for one that is not the
    // sweep's to end (it is left alone); unset: every descendant is, named
    // by kCleanDeviceEnv.
    std::function<std::optional<std::string>(pid_t)> owner;
    // Where the leftovers are looked for, parents first, in place of the
    // descendants of `root` (given `keep`); `owner` still picks them.
    std::function<std::vector<pid_t>(const std::vector<pid_t>& keep)> walk;
    // Called before each look for the sweep's processes (records that
    // may have grown since are read again).
    std::function<void()> refresh;
    // A child of this process ended by the sweep, with its wait status.
    std::function<void(pid_t, int)> reaped;
    double grace = kLeftoverGrace;
    std::function<void(const std::string&)> warn;
};

// A sweep for `module`: its LEFTOVER_GRACE, warnings through its logger.
LeftoverSweep module_sweep(const ModuleContext& module);

// Ends what a sweep finds without holding its caller up, so that the
// caller can watch other things meanwhile and several endings can run side
// by side.  Made, it looks for the sweep's processes (the live descendants
// of sweep.root other than sweep.keep and sweep.skip, those its owner
// tells are its), names them in one warning for each device whose cleaner
// left some and one for those of no known device, and sends them SIGTERM.
// What they start meanwhile (a copy that a process forks from its SIGTERM
// handler, say) is named in turn and shares their grace.  Once the grace is
// over, everything of the sweep still running is stopped (SIGSTOP), the
// processes looked for again until no new one shows, so that nothing can
// fork any more, and all killed.  What outlives SIGKILL for a while is
// named in a warning as not ended.
//
// The caller waits on fileno() (readable when one of them has ended) for
// at most seconds_left(), then calls advance(), until done().
class LeftoverEnding {
   public:
    explicit LeftoverEnding(LeftoverSweep sweep);
    ~LeftoverEnding();
    LeftoverEnding(const LeftoverEnding&) = delete;
    LeftoverEnding& operator=(const LeftoverEnding&) = delete;

    bool done() const;
    // A descriptor that is readable once one of the processes being ended
    // has ended (made at the first call); -1 when none can be had: then
    // seconds_left() is short.
    int fileno();
    // The pidfds of the processes being ended, for a caller that waits on
    // them itself.
    std::vector<int> fds() const;
    // Seconds until advance() is due whatever happens.
    double seconds_left() const;
    // Takes what has ended and does what is due; `keep`, when given, is
    // the caller's own processes now.  A warning that failed is raised
    // once the ending is done.
    void advance(const std::optional<std::vector<pid_t>>& keep = std::nullopt);
    // The grace is over now: what runs is stopped and killed at the next
    // advance().
    void hurry();
    // Closes its descriptors (it ends nothing more).
    void close();
    // How many processes it has named so far.
    size_t named() const;

   private:
    struct State;
    std::unique_ptr<State> state_;
};

// Ends what `sweep` finds (a LeftoverEnding waited for here; signal
// handlers run meanwhile).  Returns how many processes it ended.  A warning
// that fails does not keep them from being ended: its failure is raised
// after that.
size_t end_leftovers(const LeftoverSweep& sweep);

// The processes of the run that no longer run under this process (the run's
// own: RunProcesses says so), parents first, leaving out those in `keep`
// and what runs under them: what the run's helper processes kept, once one
// of them has died.
std::vector<pid_t> run_strays(RunProcesses& run, const std::vector<pid_t>& keep);

}  // namespace bremlo
