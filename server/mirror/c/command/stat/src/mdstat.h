// moxmdstat's forms, each printing its own output and errors. A form returns true when it
// did what it was asked; g_iReturn carries the colours or active states of both servers
// for the exit status of --mirror and --active.
#pragma once

namespace mdstat {

// Set by --mirror and --active: the local nibble << 4 | the remote nibble; -1 once a
// server's value has none.
extern int g_iReturn;

bool list_mirrors();
bool list_hybrid_disks();
bool mirror_status(const char* alias);
bool connect_info(const char* alias);
bool active_status(const char* alias);
bool detail_info(const char* alias);
// interval 0: the configured collection interval; count 0: until SIGINT. `once`: the
// column header is not repeated by the terminal's height.
bool perf(const char* alias, int interval, int count, bool once);

}  // namespace mdstat
