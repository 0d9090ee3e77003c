// moxrelpath: frees a directory tree by killing, with SIGKILL, every process that uses
// it. The scan runs in a child while the command waits for it under a time-out.
#pragma once

// The scan of /proc for the path: 0 nothing killed, 1 at least one process killed,
// 255 /proc could not be listed.
int relmain(const char* path);
// The prefix rule: text begins with the stripped path, followed by its end or "/".
bool relpath_prefix(const char* text, const char* stripped);
