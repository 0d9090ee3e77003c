// The frame of the resident address monitors (the route announcer moxvipw and the
// dynamic DNS monitor moxddnsw), one copy parameterised by the monitor's type string.
//
// A program hands `run` its Program: the keys it reads around the common monitor keys,
// its work items and the three parts of a worker (set-up, one cycle, closing step). The
// frame owns the rest: options, configuration passes, the daemon start with its pid
// handshake through the monitor's row, SIGUSR1 as the end request, one worker thread per
// item (a cs::Worker the frame joins), the one-cycle and the resident way with their time-out
// and delay checks, the report loop (`monret`, description, `checkcnt`) and the one-entry
// alert queue. A result word holds the status in bits 0-15 and a detail in bits 16-31.
#pragma once

#include <pthread.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "cs_worker.h"
#include "moxlog.h"

namespace addrd {

// The common part of a monitor's settings.
struct Config {
    char inspath[1024];
    char type[32];
    int loglevel;
    int logsize;
    int intv;
    int timeout;
    int margin;
    int delayrate;
    int stacksize;
    int startway;  // 0 one cycle and exit, 1 resident
    char object[32];
};

// One work item's worker record; `starttick` and `result` only under `mutex`.
struct Item {
    cs::Worker worker;  // joined once `ended` shows its return
    std::atomic<bool> ended{false};
    char name[32] = "";
    size_t index = 0;  // position in the program's item list
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    unsigned starttick = 0;  // 0 while no cycle runs
    int result = 0;
    int bfirst = 1;
    void* own = nullptr;  // the program's per-worker state
};

struct Program {
    const char* type;     // "vipw": policy, log module, monitor rows
    const char* rsctype;  // policy of the watched resource type
    bool keep_sigchld;    // the program waits for commands of its own
    // With one item: a cycle running longer than the time-out turns the result to 92
    // whatever the item's result.
    bool running_cycle_wins;
    int (*read_before)();                 // keys before the common ones: 0 or 98
    int (*read_after)(const Config& c);   // the program's keys: 0, 90 or 98
    std::vector<std::string> (*items)();  // the work items, in order
    int (*setup)(Item& item);             // result word; 0 lets cycles run
    int (*cycle)(Item& item);             // result word of one cycle
    void (*close)(Item& item, bool setup_ok);
    int (*interval)();                               // seconds between cycles
    std::string (*message)(int status, int detail);  // none stored when it is empty
};

// One entry of a program's status messages: the text, or with `detail` the head of a text
// the detail and ")" end.
struct StatusText {
    int status;
    const char* text;
    bool detail;
};

// The message of a status from the program's table; a status not listed gives the head
// `otherwise` with the detail.
std::string status_text(std::span<const StatusText> table, int status, int detail,
                        const char* otherwise);

// main's body; the exit status.
int run(const Program& prog, int argc, char** argv);

// The end request (SIGUSR1) was seen.
extern std::atomic<int> term;
// The frame stopped waiting for its workers: what they run is to be given up.
extern std::atomic<int> abandon;
inline bool stopping() {
    return term.load() != 0 || abandon.load() != 0;
}

const Config& config();
const char* monitor_name();
const char* hostname();
long clocktick();
LOGLIB_OBJ* log();

// Stores the message (at most 126 characters) and the status in the monitor's row.
void set_resultmsg(int result, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_result(Item* item, int result);
int get_result(Item* item);

// Waits `seconds` in 1-second sleeps measured in clock ticks; ends early at the end
// request (0) or, with an item, at its cancel request (91).
int monitor_interval(Item* item, int seconds);

// Reads a key of the current documents; `srvsep` reads the per-server value first.
// 0, or the configuration library's code (logged).
int get_text(const std::string& path, char* buf, int size, bool srvsep = false);
int get_int(const std::string& path, int& out, bool srvsep = false);

}  // namespace addrd

#define ADLOG(level, ...) log_trace(addrd::log(), level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For lines written from a lambda, under the name of the function it serves.
#define ADLOG_AS(func, level, ...) \
    log_trace(addrd::log(), level, __FILE__, __LINE__, (func), __VA_ARGS__)
