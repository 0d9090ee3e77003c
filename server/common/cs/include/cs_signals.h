// The signal disposition every cluster daemon starts with.
#pragma once

namespace cs {

// Ignores signals 1-30 except those that must end or stop a daemon (ILL, ABRT, FPE, KILL,
// SEGV, TERM, STOP) and SIGCHLD, whose default keeps children waitable. With `unblock`,
// a mask inherited from the starter is cleared first.
void ignore_daemon_signals(bool unblock);

}  // namespace cs
