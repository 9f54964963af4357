// Helper processes that must not outlive the run that started them.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace bremlo {

// Asks for `signum` when this process's parent goes, however it ends (a
// killed parent cannot stop its children itself).  A parent that went
// before the setting took is caught by the check after it: the process
// ends at once.  Call in the child, with the parent's pid known before the
// fork.
inline void end_with_parent(pid_t parent, int signum) {
    if (prctl(PR_SET_PDEATHSIG, signum) == 0 && getppid() != parent) _exit(1);
}

}  // namespace bremlo
