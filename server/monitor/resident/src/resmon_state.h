// The skeleton's process-wide state and the pieces its files share.
#pragma once

#include <atomic>

#include "resmon.h"

namespace resmon {

struct State {
    Monitor* m = nullptr;
    LOGLIB_OBJ* log = nullptr;
    char name[32] = {};
    bool monitor_option = false;
    Config config = {};
    unsigned initstep = 0;
    std::atomic<bool> termsig{false};
    int clocktick = 100;
    pthread_attr_t attr;
    bool attr_present = false;
    MonRes start_result;
};
State& state();

// Log handle with a level and a size, an open one closed first; 64 when it does not open.
int init_log(int level, int size);
void term_log();

int get_option(int argc, char** argv);
void get_config();

// The launcher's fork and the start handshake. 0 in the daemon; kLauncherDone in the
// launcher once the daemon has registered; otherwise the failure, in whichever process.
constexpr int kLauncherDone = -1000;
int daemonize();

// The reconfirmation state; both 0 at start.
struct Retry {
    bool mode = false;
    int cnt = 0;
};
// Whether a cycle's result is reported; sets `error_stop` once a terminal result is.
bool should_be_retry_monitor(Retry& r, const MonRes& res, bool& error_stop);

// The monitoring loop; its return is the program's exit status.
int monitor_loop();

}  // namespace resmon
