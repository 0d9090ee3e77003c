// The mirror agent queries behind the mirror and hybrid-disk pages: each builds one
// request, runs one exchange and reads the result, which is tested for its length and
// status before any field is read. Names from results are read up to their width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdagent_client.h"

struct MdState {
    std::string serverName;
    int color = 0, lastupdatetm = 0, mirrorbrktm = 0, mediaerr = 0, activeStatus = 0;
    int isolate = 0, dirty = 0;
};

struct DiffPer {
    std::string serverName;
    int diffpercent = -1, fspercent = -1;
};

struct DiskSize {
    std::string servername, dppath;
    uint64_t dev_size = 0, nmp_size = 0;  // in KB
};

struct SyncEx {
    int syncmode = -1, syncswitch = -1, diffflag = -2;
};

struct RecoveryIn {
    int action_flag = 0;
    std::string mirror_name, source_server, dest_server;
    int mirror_type = 0;  // 0 mirror disk, 1 hybrid disk
};

struct RecoveryOut {
    int error_code = 0;
    int status = 0, percent = 0, current_iteration = 0, total_iteration = 0;
    std::string source_server, dest_server;
    int left_h = 0, left_m = 0, left_s = 0, used_h = 0, used_m = 0, used_s = 0;
    std::string error_message;
};

struct HdServer {
    std::string name;
    int status = 0, actstat = 0, color = 0;
};

struct HdGroup {
    std::string svgname, cursrvname, dppath;
    int srvnum = 0, diffpercent = -1, fspercent = -1, color = 0, activeflag = 0, isolate = 0;
    int dirty = 0, mediaerr = 0, lastupdatetime = 0, mirrorbreaktime = 0;
    uint64_t dev_size = 0, nmp_size = 0;
    std::vector<HdServer> servers;
};

struct HdInfo {
    std::string name;
    int syncmode = 0, diffcopy = 0, syncswitch = 0, mdcstatus = 0;
    HdGroup g[2];
    std::string srcserver, dstserver, error_message;
};

// ---- display codes
int make_mirror_color_change(int color);
int make_mirror_active_flag(int active);
int make_mirror_diff_copy_flag(int flag);
int make_mirror_dirty_flag(int dirty, int isolate);
int make_mirror_error_flag(int cp_error, int dp_error);
// "--" for 0, the local time otherwise; false when it cannot be converted.
bool format_time(int t, std::string& out);
std::string status_text(int status);  // "0x%08x"

// ---- result readers (buffer, the result's own length)
int get_NMP_list_info_from_message(const char* b, int len, std::vector<std::string>& names);
int get_mirror_status_from_message(const char* b, int len, MdState st[2], int* mdc, int* status);
int get_mirror_diff_percent_from_message(const char* b, int len, DiffPer p[2]);
int get_mirror_disk_size_from_message(const char* b, int len, DiskSize d[2]);
int get_mirror_syncmode_diffcopy_syncswitch_status_from_message(const char* b, int len, SyncEx& e);
int get_mirror_recovery_info_from_message(const char* b, int len, RecoveryOut& out);
int get_mirror_status_only_from_message(const char* b, int len, std::string& message);
int get_hdr_list_info_from_message(const char* b, int len, std::vector<std::string>& names,
                                   std::string& message);
int get_hd_hdr_info_from_message(const char* b, int len, HdInfo& hd);
int get_hd_srv_list_info_from_message(const char* b, int len, HdInfo& hd);

// ---- queries (one exchange each)
int get_mirror_count_and_name(std::vector<std::string>& names);
int new_mirror_diff_and_active_status(const std::string& name, MdState st[2], int* mdc,
                                      int* status);
// With defaults: never fails.
void get_mirror_diff_and_active_status(const std::string& name, MdState st[2], int* mdc);
void get_mirror_diff_percent(const std::string& name, DiffPer p[2]);
int get_mirror_disk_size(const std::string& name, DiskSize d[2]);
void get_mirror_Syncmode_diffcopy_Syncswitch_status(const std::string& name, SyncEx& e);
int get_recovery_info(const RecoveryIn& in, RecoveryOut& out);
int do_mirror_isolate_action(const std::string& mirror, const std::string& server, int kind,
                             std::string& message);
int do_mirror_active_or_deactive_action(int action, const std::string& mirror,
                                        const std::string& server, std::string& message);
int get_hd_hdr_list_info(std::vector<std::string>& names, std::string& message);
int get_hd_hdr_info(HdInfo& hd);
int get_hd_srv_list_info(HdInfo& hd);
int get_hd_hdr_diff_percent(HdInfo& hd);
