// The mirror and hybrid-disk pages (handlers of the dispatcher) and what they share.
#pragma once

#include <string>
#include <vector>

#include "mirror_queries.h"
#include "webmc.h"

class Answer;

// One disk of an error list: its two states and its mirror-connection state.
struct ErrorListDisk {
    std::string name;
    MdState st[2];
    int mdc_status = 0;
};
// The error list after the page's code; false when nothing can be answered (HTTP 500).
bool write_mirror_error_list(Answer& a, int code, const std::vector<ErrorListDisk>& disks);

int get_mirror_disk_list(request* r, char* args, int len, char* out, int room);
int get_mirror_info(request* r, char* args, int len, char* out, int room);
int get_recovery_progress(request* r, char* args, int len, char* out, int room);
int get_error_mirror_disk_list(request* r, char* args, int len, char* out, int room);
int get_mirror_diff_info(request* r, char* args, int len, char* out, int room);
int mirror_recovery_with_mirror_type(request* r, char* args, int len, char* out, int room,
                                     int mirror_type);
int cancel_mirror_recovery_with_mirror_type(request* r, char* args, int len, char* out, int room,
                                            int mirror_type);
int mirror_recovery(request* r, char* args, int len, char* out, int room);
int cancel_mirror_recovery(request* r, char* args, int len, char* out, int room);
int mirror_isolate(request* r, char* args, int len, char* out, int room);
int mirror_activate(request* r, char* args, int len, char* out, int room);
int mirror_deactivate(request* r, char* args, int len, char* out, int room);

int get_hd_mirror_disk_list(request* r, char* args, int len, char* out, int room);
int get_hd_mirror_info(request* r, char* args, int len, char* out, int room);
int get_hd_recovery_progress(request* r, char* args, int len, char* out, int room);
int get_hd_error_mirror_list(request* r, char* args, int len, char* out, int room);
int get_hd_mirror_diff_info(request* r, char* args, int len, char* out, int room);
int hd_mirror_recovery(request* r, char* args, int len, char* out, int room);
int cancel_hd_mirror_recovery(request* r, char* args, int len, char* out, int room);

// Shared by both page files: a parameter of at most `max` characters (longer values are
// cut) or null when absent; the code of a list or state page (only 0, -1 and -2 shown).
const char* param(char* args, int len, const char* name, std::string& value, size_t max);
int state_page_code(int code);
int cluster_position(const std::string& name);
void servers_line(Answer& a);
int finish_page(Answer& a, const char* out, bool compact = false);
