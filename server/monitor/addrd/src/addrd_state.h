// State shared by the frame's files: the program, the settings, the parsed options.
#pragma once

#include <pthread.h>

#include "addrd.h"

namespace addrd {

struct Options {
    char type[32] = "";
    char name[32] = "";
    int daemon = 1;
};

extern const Program* g_prog;
extern Config g_conf;
extern Options g_opt;
extern cs::WorkerOptions g_tdopts;

// 0, 1 null type... as the configuration library's results; the loaded-policy list.
int ctrl_xml(int ctrl, const char* type);
int get_option(int argc, char** argv);
int get_baseconfig();
int get_config();
void set_thread_attr();
int monitor_sync();
int monitor_async();
// The one-entry alert queue: the delay alert, and its emission by the report loop.
void alert_delay(int timeout, long tick, unsigned elapsed, int rate);
void alert_emit();
int notify_health();
// The status message of a result word from the program's table (none for 91).
void report(int result);
unsigned now_ticks();

}  // namespace addrd
