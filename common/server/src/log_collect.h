// Web-driven log collection: the five request handlers and the hooks the process frame
// calls (after select passes, at shutdown, at start and exit).
#pragma once

#include "webmc.h"

int get_logc_svrlist(request* r, char* args, int len, char* out, int room);
int start_logc_process(request* r, char* args, int len, char* out, int room);
int get_logc_progress(request* r, char* args, int len, char* out, int room);
int cancel_logc_process(request* r, char* args, int len, char* out, int room);
int get_logc_logfile(request* r, char* args, int len, char* out, int room);

void cleanup_logc_queue();
void delete_tmp_logc_directory();
void remove_tmp_vuvadi_directory();
