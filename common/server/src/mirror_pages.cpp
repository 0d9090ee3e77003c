// The mirror disk pages: the list, the detail, the recovery progress, the error list and
// the difference state, and the operations (recovery and its cancel, isolation,
// activation, deactivation), all through the mirror agent of this server.
#include "mirror_pages.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "answer.h"
#include "apicl.h"
#include "moxapi.h"
#include "pages.h"
#include "webmc.h"

namespace {

// Server names are compared without regard to letter case, as in cluster_position, so spelling
// differences between the agent's answers and the cluster list do not matter.
bool same_name(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The page's budget, then the agent's list of mirror disks: 0 or the failing code.
int start_mirror_list(std::vector<std::string>& names) {
    // The budget has to start before the first exchange, because the agent calls that follow draw
    // on the same time record.
    int code = start_page_budget();
    if (code != 0)
        WLOG(1, "set_and_check_timeout failed.");
    else if ((code = get_mirror_count_and_name(names)) != 0)
        WLOG(1, "get_mirror_count_and_name failed.");
    return code;
}

}  // namespace

// The returned pointer serves as a found flag; the text to use is the copy in value, cut to max
// bytes. When the parameter is absent value stays untouched, which lets a caller preset a default,
// as mirror_activate does with Type.
const char* param(char* args, int len, const char* name, std::string& value, size_t max) {
    char* v = getparameter(args, len, name);
    if (!v) return nullptr;
    value.assign(v, strnlen(v, max));
    return v;
}

// Folds the negative codes into -1 except WM_NO_AGENT: -3 and -4 become -1, while -2, 0 and
// positive codes pass unchanged. The pages that show state use it; the operations and the recovery
// progress report their codes as they are.
int state_page_code(int code) {
    return code < 0 && code != WM_NO_AGENT ? -1 : code;
}

// The position of a server in the cluster list, letter case ignored; -1 when absent.
int cluster_position(const std::string& name) {
    // Taking the smaller of the count and the vector's size keeps the index inside the vector even
    // if the two disagree.
    int n = std::min(g_server_count, static_cast<int>(g_wm_agents.size()));
    for (int i = 0; i < n; ++i)
        if (strcasecmp(g_wm_agents[static_cast<size_t>(i)].c_str(), name.c_str()) == 0) return i;
    return -1;
}

// The answer, logged as far as it went into the pool.
int finish_page(Answer& a, const char* out, bool compact) {
    int n = a.finish();
    if (n > 0 && compact)
        WLOG(4, "JS:%.*s", std::min(n, 400), out);
    else if (n > 0)
        WLOG(4, "JS: %.*s", std::min(n, 400), out);
    return n;
}

// Writes the names in cluster order, for example Servers="a","b". The pages order a disk's two
// servers by position in this same list.
void servers_line(Answer& a) {
    int n = std::min(g_server_count, static_cast<int>(g_wm_agents.size()));
    a.add("Servers=");
    for (int i = 0; i < n; ++i)
        a.add(i == 0 ? "\"%s\"" : ",\"%s\"", g_wm_agents[static_cast<size_t>(i)].c_str());
    a.add("\n");
}

namespace {

// The code line and, for an agent's refusal, its status text.
int status_answer(request* r, char* out, int room, int code, const std::string& message,
                  bool compact) {
    // The message is sent for code -1 only; with another failure such as WM_TIMEOUT the page gets
    // the bare number.
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == -1) a.add("ErrMsg=\"%s\"\n", message.c_str());
    return finish_page(a, out, compact);
}

}  // namespace

// Returns false only when the host name cannot be read, and then nothing has been added to the
// answer. In the other cases one ErrorCode line is written, followed by the list if the code is 0.
bool write_mirror_error_list(Answer& a, int code, const std::vector<ErrorListDisk>& disks) {
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return false;
    }
    MOX_MDAGENT_INFO info{};
    int size = sizeof info;
    // Asked before the code line is written, because a failure here replaces the caller's code
    // with -1 and the answer must carry a single ErrorCode.
    if (int rc = apiclw_mdagentinfo_get(host, &info, &size); rc != 0) {
        WLOG(1, "apiclw_mdagentinfo_get failed. errorcode=0x%0x", rc);
        a.add("ErrorCode=-1\n");
        return true;
    }
    a.add("ErrorCode=%d\n", code);
    if (code != 0) return true;
    int autorec = static_cast<int>(info.autorecovery);
    std::string lines;
    int listed = 0;
    for (const ErrorListDisk& d : disks) {
        int c0 = d.st[0].color, c1 = d.st[1].color;
        // Stays -1 for a disk that does not belong in the list; 0 and 1 are the two kinds written
        // to the page.
        int kind = -1;
        if (c0 == 4 && c1 == 4) kind = 0;
        bool red_green = (c0 == 4 && c1 == 1) || (c0 == 1 && c1 == 4);
        // With colors 4 and 1 in either order, the disk is listed if autorec is 0. If autorec is
        // 1, it is listed only when mdc_status is 2 or one side is isolated; with mdc_status 0 and
        // no isolation it is left out.
        if (red_green && (autorec == 0 || (autorec == 1 && (d.mdc_status == 2 || d.st[0].isolate ||
                                                            d.st[1].isolate))))
            kind = 0;
        if ((c0 == 16 && c1 == 4) || (c0 == 4 && c1 == 16)) kind = 1;
        if (kind < 0) continue;
        // The lines are collected apart because the length must come first and is known only after
        // the loop. The index rises only for listed disks, so it has no gaps: if the second of
        // three disks is skipped, the others get 0 and 1.
        appendf(lines, "MirrorList[%d]=\"%s\",%d\n", listed++, d.name.c_str(), kind);
    }
    a.add_count("MirrorList.Length", listed);
    a.add_text(lines.data(), lines.size());
    return true;
}

// Works in two stages: it gathers the state of the disks from the agent, then writes the answer. A
// failure to get the names leaves just the ErrorCode line.
int get_mirror_disk_list(request* r, char*, int, char* out, int room) {
    if (!out) return -1;
    std::vector<std::string> names;
    struct Disk {
        MdState st[2];
        SyncEx ex;
        std::string source;
    };
    std::vector<Disk> disks;
    int code = start_mirror_list(names);
    if (code == 0) {
        for (const std::string& name : names) {
            Disk d;
            get_mirror_Syncmode_diffcopy_Syncswitch_status(name, d.ex);
            get_mirror_diff_and_active_status(name, d.st, nullptr);
            // The recovery source is asked for only when both sides have color 2, which saves an
            // exchange for the other disks. A failed query does not fail the page; the source name
            // is simply left empty.
            if (d.st[0].color == 2 && d.st[1].color == 2) {
                RecoveryIn in;
                in.action_flag = 3;
                in.mirror_name = name.substr(0, 256);
                RecoveryOut ro;
                if (get_recovery_info(in, ro) == 0)
                    d.source = ro.source_server;
                else
                    WLOG(1, "get_recovery_info failed. Set to UNKNOWN");
            }
            // An entry is added for each name whatever the calls above brought, so disks[i] and
            // names[i] describe the same disk when the lines are written.
            disks.push_back(std::move(d));
        }
    }
    code = state_page_code(code);
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0) {
        servers_line(a);
        a.add("MirrorDiskInfos.Length=%d\n", static_cast<int>(names.size()));
        for (size_t i = 0; i < disks.size(); ++i) {
            Disk& d = disks[i];
            int p0 = cluster_position(d.st[0].serverName),
                p1 = cluster_position(d.st[1].serverName);
            // Puts the side that comes first in the cluster list in front: positions 1 and 0 are
            // swapped, 0 and 1 stay. If one server is not in the list the agent's order is kept.
            if (p0 >= 0 && p1 >= 0 && p1 < p0) std::swap(d.st[0], d.st[1]);
            // Worked out after the swap, since the number is an index into the two servers as
            // written: 0 for the first, 1 for the second, -1 for none.
            int source = -1;
            if (d.st[0].color == 2 && d.st[1].color == 2) {
                if (same_name(d.st[0].serverName, d.source))
                    source = 0;
                else if (same_name(d.st[1].serverName, d.source))
                    source = 1;
            }
            a.add("MirrorDiskInfos[%d]=\"%s\",\"%s\",\"%s\",%d,%d,%d,%d,%d,%d,%d,%d\n",
                  static_cast<int>(i), names[i].c_str(), d.st[0].serverName.c_str(),
                  d.st[1].serverName.c_str(), d.ex.syncmode,
                  make_mirror_diff_copy_flag(d.ex.diffflag), d.ex.syncswitch,
                  make_mirror_color_change(d.st[0].color),
                  make_mirror_active_flag(d.st[0].activeStatus),
                  make_mirror_color_change(d.st[1].color),
                  make_mirror_active_flag(d.st[1].activeStatus), source);
        }
    }
    return finish_page(a, out);
}

// Null input gives -1 and a missing MirrorDiskName -2, both before an answer is begun. Later
// failures are reported inside the answer as ErrorCode.
int get_mirror_info(request* r, char* args, int len, char* out, int room) {
    if (!args || !out) return -1;
    std::string name;
    if (!param(args, len, "MirrorDiskName", name, 1024)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -2;
    }
    MdState st[2];
    DiffPer per[2];
    DiskSize size[2];
    SyncEx ex;
    std::string source;
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout failed.");
    } else {
        get_mirror_diff_and_active_status(name, st, nullptr);
        // As in the disk list, the source is looked up only while both sides have color 2, and a
        // failed lookup leaves it empty without changing the code.
        if (st[0].color == 2 && st[1].color == 2) {
            RecoveryIn in;
            in.action_flag = 3;
            in.mirror_name = name.substr(0, 256);
            RecoveryOut ro;
            if (get_recovery_info(in, ro) == 0)
                source = ro.source_server;
            else
                WLOG(1, "get_recovery_info failed. Set to UNKNOWN");
        }
        get_mirror_diff_percent(name, per);
        // Among the agent calls of this page, the size query alone decides the ErrorCode. The sync
        // settings are fetched only after it succeeded.
        if ((code = get_mirror_disk_size(name, size)) != 0)
            WLOG(1, "get_mirror_disk_size failed.");
        else
            get_mirror_Syncmode_diffcopy_Syncswitch_status(name, ex);
    }
    code = state_page_code(code);
    // Sizes and percentages follow the state entries by their first entry's server.
    if (code == 0 && !same_name(per[0].serverName, st[0].serverName)) std::swap(per[0], per[1]);
    // Percentages, sizes and states come from separate calls that may name the two servers in
    // different order. After these swaps index 0 means the same server in st, per and size, so the
    // one order o can be applied to all of them.
    if (code == 0 && !same_name(size[0].servername, st[0].serverName)) std::swap(size[0], size[1]);
    int p0 = cluster_position(st[0].serverName), p1 = cluster_position(st[1].serverName);
    // A server missing from the cluster list takes its own index as position, so two unknown
    // servers keep the order in which they came.
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = 1;
    // Maps output columns to entries instead of moving the entries: positions 2 and 0 give o = {1,
    // 0}, and each pair below is then written with entry 1 first.
    int o[2] = {0, 1};
    if (p1 < p0) o[0] = 1, o[1] = 0;
    std::string brk[2], upd[2];
    // Both times of both sides are formatted before the answer begins, so that a time that cannot
    // be formatted can still turn the ErrorCode into -1. The loop ends at the first such failure.
    for (int i = 0; code == 0 && i < 2; ++i) {
        if (!format_time(st[i].mirrorbrktm, brk[i])) {
            WLOG(1, "get_format_time(%d) failed", st[i].mirrorbrktm);
            code = -1;
        } else if (!format_time(st[i].lastupdatetm, upd[i])) {
            WLOG(1, "get_format_time(%d) failed", st[i].lastupdatetm);
            code = -1;
        }
    }
    // Only -1 stands for no value here, so a real 0 percent is shown as 0.
    auto pct = [](int v) { return v == -1 ? std::string("--") : std::to_string(v); };
    // For sizes it is 0 that stands for no value and is shown as two dashes.
    auto kb = [](uint64_t v) {
        return v == 0 ? std::string("--") : std::to_string(static_cast<long long>(v));
    };
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0) {
        const MdState &A = st[o[0]], &B = st[o[1]];
        a.add("ServerName=\"%s\",\"%s\"\n", A.serverName.c_str(), B.serverName.c_str());
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(A.color),
              make_mirror_color_change(B.color));
        a.add("ActiveStatus=%d,%d\n", make_mirror_active_flag(A.activeStatus),
              make_mirror_active_flag(B.activeStatus));
        a.add("MediaError=%d,%d\n", make_mirror_error_flag(0, A.mediaerr),
              make_mirror_error_flag(0, B.mediaerr));
        a.add("MirrorBreakTime=\"%s\",\"%s\"\n", brk[o[0]].c_str(), brk[o[1]].c_str());
        a.add("LastDataUpdateTime=\"%s\",\"%s\"\n", upd[o[0]].c_str(), upd[o[1]].c_str());
        a.add("DeviceName=\"%s\",\"%s\"\n", size[o[0]].dppath.c_str(), size[o[1]].dppath.c_str());
        a.add("DiffPercent=\"%s\",\"%s\"\n", pct(per[o[0]].diffpercent).c_str(),
              pct(per[o[1]].diffpercent).c_str());
        a.add("FSValidPercent=\"%s\",\"%s\"\n", pct(per[o[0]].fspercent).c_str(),
              pct(per[o[1]].fspercent).c_str());
        a.add("NMPSize=\"%s\",\"%s\"\n", kb(size[o[0]].nmp_size).c_str(),
              kb(size[o[1]].nmp_size).c_str());
        a.add("DirtyFlag=%d,%d\n", make_mirror_dirty_flag(A.dirty, A.isolate),
              make_mirror_dirty_flag(B.dirty, B.isolate));
        a.add("DiffCopy=%d\n", make_mirror_diff_copy_flag(ex.diffflag));
        // The empty test matters because an empty source would equal an empty server name. The
        // result is a column number in the order already written: 0 for A, 1 for B, and -1 when
        // the source is unknown or matches neither.
        int src = same_name(A.serverName, source) && !source.empty()   ? 0
                  : same_name(B.serverName, source) && !source.empty() ? 1
                                                                       : -1;
        a.add("SourceServer=%d\n", src);
        a.add("CPError=0,0\n");
        // Gives the raw mediaerr numbers, while MediaError above passes the same values through
        // make_mirror_error_flag.
        a.add("DiskError=%d,%d\n", A.mediaerr, B.mediaerr);
    }
    return finish_page(a, out);
}

// Combines two queries, the recovery figures and the state of both sides. Either failure drops the
// data lines, and the code goes out without state_page_code, so a time-out reaches the page as -3.
int get_recovery_progress(request* r, char* args, int len, char* out, int room) {
    if (!args || !out) return -1;
    std::string name;
    if (!param(args, len, "MirrorDiskName", name, 1024)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -2;
    }
    RecoveryOut ro;
    MdState st[2];
    std::string message;
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout failed.");
    } else {
        RecoveryIn in;
        in.action_flag = 3;
        in.mirror_name = name.substr(0, 256);
        if ((code = get_recovery_info(in, ro)) != 0) {
            WLOG(1, "get_recovery_info failed.");
            message = ro.error_message;
        } else {
            // For a refusal with code -1 the status number is turned into text for ErrMsg; the
            // other codes are sent without a message.
            int status = 0;
            if ((code = new_mirror_diff_and_active_status(name, st, nullptr, &status)) != 0) {
                WLOG(1, "get_mirror_diff_and_active_status failed.mirror name = %s", name.c_str());
                if (code == -1) message = status_text(status);
            }
        }
    }
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == -1) a.add("ErrMsg=\"%s\"\n", message.c_str());
    if (code == 0) {
        // An unknown server counts as position 0 here, and equal positions are not swapped.
        // Positions 2 and 1 are swapped, so the columns follow the cluster list.
        int p0 = std::max(cluster_position(st[0].serverName), 0);
        int p1 = std::max(cluster_position(st[1].serverName), 0);
        if (p1 < p0) std::swap(st[0], st[1]);
        // The time left is sent in seconds: 1 hour, 2 minutes and 3 seconds become 3600 + 120 + 3
        // = 3723.
        a.add("RecoveryStatus=%d\nPercent=%d\nLeftTime=%d\n", ro.status, ro.percent,
              ro.left_h * 3600 + ro.left_m * 60 + ro.left_s);
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(st[0].color),
              make_mirror_color_change(st[1].color));
        a.add("ActiveStatus=%d,%d\n", make_mirror_active_flag(st[0].activeStatus),
              make_mirror_active_flag(st[1].activeStatus));
    }
    return finish_page(a, out);
}

// Turns the page's Type into one or two agent actions. Missing or malformed parameters return -2
// without an answer; a failed action is answered with its code and, for -1, the agent's message.
int mirror_recovery_with_mirror_type(request* r, char* args, int len, char* out, int room,
                                     int mirror_type) {
    if (!args || !out) return -1;
    WLOG(4, "Req: %.400s", args);
    // The code is kept until the parameters have been checked, so a malformed request returns -2
    // even if the budget could not be started.
    int code = start_page_budget();
    if (code != 0) WLOG(1, "set_and_check_timeout failed.");
    std::string name, src, type_text, des, cur;
    for (auto [p, v, max] : {std::tuple{"MirrorDiskName", &name, size_t{1024}},
                             std::tuple{"SrcSvrName", &src, size_t{256}},
                             std::tuple{"Type", &type_text, size_t{16}}}) {
        if (!param(args, len, p, *v, max)) {
            WLOG(1, "parameter %s needed.", p);
            return -2;
        }
    }
    char* end = nullptr;
    long type = std::strtol(type_text.c_str(), &end, 10);
    // The whole text must be a number, so 2x is refused. The empty test is needed because strtol
    // stops at the terminating zero of an empty text, which would otherwise pass as 0.
    if (type_text.empty() || *end) {
        WLOG(1, "parameter %s needed.", "Type");
        return -2;
    }
    // Type 1 needs no destination, and des then goes to the agent call empty.
    if (type != 1 && !param(args, len, "DesSvrName", des, 256)) {
        WLOG(1, "parameter %s needed.", "DesSvrName");
        return -2;
    }
    // Only mirror_type 1 takes a current server; it becomes the source of the first action for
    // types 2 and 3.
    if (mirror_type == 1 && !param(args, len, "CurSvrName", cur, 256)) {
        WLOG(1, "parameter %s needed.", "CurSvrName");
        return -2;
    }
    std::string message;
    if (code == 0) {
        // (first action, its source; second action or 0)
        int first = 0, second = 0;
        std::string first_src = src;
        switch (type) {
            case 1:
                first = 1;
                break;
            case 2:
            case 3:
                // Types 2 and 3 run in two steps: action 1 first, then action 4 or 5. With type 3
                // and mirror_type 1, action 1 runs with CurSvrName as source and action 5 with
                // SrcSvrName; with mirror_type 0 both use SrcSvrName.
                first = 1;
                second = type == 2 ? 4 : 5;
                first_src = mirror_type == 1 ? cur : src;
                break;
            case 4:
                first = 4;
                break;
            case 5:
                first = 5;
                break;
            default:
                WLOG(1, "mirror_recovery failed, recovery type is %ld", type);
                // An unknown number such as 9 passes the parameter checks and ends here, so the
                // page receives ErrorCode=-4 rather than the handler returning -2.
                code = WM_FAILED;
        }
        if (code == 0) {
            RecoveryIn in;
            in.mirror_name = name;
            in.dest_server = des;
            in.mirror_type = mirror_type;
            in.action_flag = first;
            in.source_server = first_src;
            RecoveryOut ro;
            code = get_recovery_info(in, ro);
            // A failed first step ends the operation: the second action is not sent, and the first
            // code and message are what the page gets.
            if (code != 0 && second) {
                WLOG(1, "get_recovey_info failed, recovery type is %d", first);
            } else if (code != 0) {
                WLOG(1, "get_recovery_info failed.");
            } else if (second) {
                // Reuses the same input, so disk, destination and mirror_type stay equal in both
                // steps and only the action and its source change.
                in.action_flag = second;
                in.source_server = src;
                code = get_recovery_info(in, ro);
                if (code != 0) WLOG(1, "get_recovery_info failed.");
            }
            // Both steps write into the same ro, so the message is the one present after the last
            // call made.
            message = ro.error_message;
        }
    }
    return status_answer(r, out, room, code, message, false);
}

// Unlike the start of a recovery, the cancel requires the destination server in every case. The
// parameters are checked before the budget starts.
int cancel_mirror_recovery_with_mirror_type(request* r, char* args, int len, char* out, int room,
                                            int mirror_type) {
    if (!args || !out) return -1;
    std::string name, src, des;
    for (auto [p, v, max] : {std::tuple{"MirrorDiskName", &name, size_t{256}},
                             std::tuple{"SrcSvrName", &src, size_t{256}},
                             std::tuple{"DesSvrName", &des, size_t{256}}}) {
        if (!param(args, len, p, *v, max)) {
            WLOG(1, "parameter %s needed.", p);
            return -2;
        }
    }
    std::string message;
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout failed.");
    } else {
        // The members are filled by position, so this line depends on their order in RecoveryIn.
        RecoveryIn in{0, name, src, des, mirror_type};
        RecoveryOut ro;
        if ((code = get_recovery_info(in, ro)) != 0) WLOG(1, "get_recovery_info failed.");
        message = ro.error_message;
    }
    return status_answer(r, out, room, code, message, false);
}

int mirror_recovery(request* r, char* args, int len, char* out, int room) {
    // With mirror_type 0, CurSvrName is not needed and SrcSvrName is the source of both steps.
    return mirror_recovery_with_mirror_type(r, args, len, out, room, 0);
}

int cancel_mirror_recovery(request* r, char* args, int len, char* out, int room) {
    return cancel_mirror_recovery_with_mirror_type(r, args, len, out, room, 0);
}

// Collects the states first and leaves the choice of which disks to list to
// write_mirror_error_list.
int get_error_mirror_disk_list(request* r, char*, int, char* out, int room) {
    if (!out) return -1;
    std::vector<std::string> names;
    std::vector<ErrorListDisk> disks;
    int code = start_mirror_list(names);
    if (code == 0) {
        for (const std::string& name : names) {
            ErrorListDisk d;
            d.name = name;
            // Also fetches mdc_status, which the other pages do not ask for; the list needs it to
            // judge disks with colors 4 and 1.
            get_mirror_diff_and_active_status(name, d.st, &d.mdc_status);
            disks.push_back(std::move(d));
        }
    }
    Answer a(r, out, room);
    // False means that the host name could not be read; the handler then returns -1 and the answer
    // is not finished.
    if (!write_mirror_error_list(a, state_page_code(code), disks)) return -1;
    return finish_page(a, out);
}

// A light query for the two colors of one disk. A missing MirrorDiskName gives -1 here, where the
// other pages return -2, and the colors are written in the order of the state entries, without
// sorting by cluster position.
int get_mirror_diff_info(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "input parameter cmdparam is null.");
        return -1;
    }
    if (!out) return -1;
    std::string name;
    if (!param(args, len, "MirrorDiskName", name, 1024)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -1;
    }
    MdState st[2];
    int code = start_page_budget();
    if (code != 0)
        WLOG(1, "set_and_check_timeout failed.");
    else
        get_mirror_diff_and_active_status(name, st, nullptr);
    code = state_page_code(code);
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0)
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(st[0].color),
              make_mirror_color_change(st[1].color));
    return finish_page(a, out);
}

// Type carries the requested isolate action as 0 or 1. It is checked before the budget starts, so
// a bad request costs no exchange with the agent.
int mirror_isolate(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "input parameter cmdparam is null.");
        return -1;
    }
    WLOG(4, "Req: %.400s", args);
    std::string name, server, type_text;
    for (auto [p, v, max] : {std::tuple{"MirrorDiskName", &name, size_t{1024}},
                             std::tuple{"ServerName", &server, size_t{256}},
                             std::tuple{"Type", &type_text, size_t{16}}}) {
        if (!param(args, len, p, *v, max)) {
            WLOG(1, "parameter %s needed", p);
            return -2;
        }
    }
    // Compares the text itself, so 01 or an empty value is refused too. That makes the first
    // character the whole number when it is converted below: '1' - '0' is 1.
    if (type_text != "0" && type_text != "1") {
        WLOG(1, "isolate Type=%d illege", std::atoi(type_text.c_str()));
        return -2;
    }
    std::string message;
    int code = start_page_budget();
    if (code != 0)
        WLOG(1, "set_and_check_timeout failed.");
    else if ((code = do_mirror_isolate_action(name, server, type_text[0] - '0', message)) != 0)
        WLOG(1, "do_mirror_isolate_action(mirror:%s) failed", name.c_str());
    return status_answer(r, out, room, code, message, true);
}

namespace {

// The disk's name is logged for action 3, the forced activation, and left out for the other
// actions.
void log_active_failure(int action, const std::string& name) {
    if (action == 3)
        WLOG(1, "do_mirror_active_or_deactive_action(mirror: %s) failed", name.c_str());
    else
        WLOG(1, "do_mirror_active_or_deactive_action failed");
}

// Shared path of activation and deactivation; the callers pass 1 for normal, 3 for forced
// activation and 4 for deactivation. A null args gives -1, a missing name or server -2, and later
// failures go into the answer.
int active_or_deactive(request* r, char* args, int len, char* out, int room, int action) {
    if (!args) {
        WLOG(1, "input parameter cmdparam is null.");
        return -1;
    }
    WLOG(4, "Req: %.400s", args);
    std::string name, server;
    for (auto [p, v, max] : {std::tuple{"MirrorDiskName", &name, size_t{1024}},
                             std::tuple{"ServerName", &server, size_t{256}}}) {
        if (!param(args, len, p, *v, max)) {
            WLOG(1, "parameter %s needed", p);
            return -2;
        }
    }
    std::string message;
    int code = start_page_budget();
    if (code != 0)
        WLOG(1, "set_and_check_timeout failed.");
    else if ((code = do_mirror_active_or_deactive_action(action, name, server, message)) != 0)
        log_active_failure(action, name);
    return status_answer(r, out, room, code, message, true);
}

}  // namespace

// The normal activation unless Type 1 asks for the forced one: a forced activation takes
// this server's data as the mirror's whatever the other side holds, so the page asks
// for it only after the normal one was refused, and says so.
int mirror_activate(request* r, char* args, int len, char* out, int room) {
    // The preset 0 survives when Type is absent, which makes the normal activation the default. A
    // null args skips the check here and is refused in active_or_deactive.
    std::string type_text = "0";
    if (args && param(args, len, "Type", type_text, 16) && type_text != "0" && type_text != "1") {
        WLOG(1, "activate Type=%d illege", std::atoi(type_text.c_str()));
        return -2;
    }
    // Only the exact text 1 leads to action 3; anything other than 0 or 1 has already returned -2.
    return active_or_deactive(r, args, len, out, room, type_text == "1" ? 3 : 1);
}

int mirror_deactivate(request* r, char* args, int len, char* out, int room) {
    // Type is not read here, so a Type sent with a deactivation has no effect.
    return active_or_deactive(r, args, len, out, room, 4);
}
