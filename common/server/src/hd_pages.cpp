// The hybrid disk pages: the list with the servers of both server groups, the detail with
// the groups ordered by name, the recovery progress, the error list and the difference
// state. Recovery and its cancel run the mirror handlers for a hybrid disk.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "answer.h"
#include "mirror_pages.h"
#include "pages.h"
#include "webmc.h"

namespace {

// The page's budget, the agent's list of hybrid disks and each disk's state (request 60)
// in the agent's order, handed to `each`, whose failure ends the page: 0 or the code.
template <typename Each>
int read_hd_disks(std::vector<std::string>& names, Each each) {
    std::string message;
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout() failed.");
        return code;
    }
    if ((code = get_hd_hdr_list_info(names, message)) != 0) {
        WLOG(1, "get_hd_hdr_list_info() failed.");
        return code;
    }
    for (const std::string& name : names) {
        HdInfo hd;
        hd.name = name.substr(0, 31);
        if ((code = get_hd_hdr_info(hd)) != 0) {
            WLOG(1, "get_hd_hdr_info(\"%s\") failed.", hd.name.c_str());
            return code;
        }
        // `hd` belongs to this pass, so `each` may move from it. The first non-zero code stops the
        // loop, which means 0 is returned only when all names were read and accepted, in the
        // agent's order.
        if ((code = each(hd)) != 0) return code;
    }
    return 0;
}

// Colour and active code of a server of a list line.
void make_server_info(const HdGroup& g, HdServer& s) {
    // The server's own status 9 or 2 overrides the group's state. Any other server takes the
    // group's colour, but only the group's current server takes its active flag: with sv1 current
    // out of sv1 and sv2, both show the same colour and sv2 gets actstat 0.
    if (s.status == 9) {
        s.color = 16;
        s.actstat = 3;
    } else if (s.status == 2) {
        s.color = -1;
        s.actstat = -1;
    } else {
        s.color = make_mirror_color_change(g.color);
        s.actstat = s.name == g.cursrvname ? make_mirror_active_flag(g.activeflag) : 0;
    }
}

// Codes of the detail page, which differ from those make_server_info gives the list: 1 stays 1, 2
// becomes 0, and the rest, such as 9, becomes 3.
int hd_convert_server_status_to_client(int status) {
    return status == 1 ? 1 : status == 2 ? 0 : 3;
}

// The recovery direction of a disk both of whose groups show yellow.
int hd_recovery_direction(HdInfo& hd) {
    // The same request as on the progress page, action 3 with mirror type 1, read here for its
    // server names. Source and destination are set only on success; on failure they keep their
    // values and error_message is filled, and the caller decides whether that ends the page.
    RecoveryIn in;
    in.action_flag = 3;
    in.mirror_name = hd.name.substr(0, 255);
    in.mirror_type = 1;
    RecoveryOut ro;
    int rv = get_recovery_info(in, ro);
    if (rv == 0) {
        hd.srcserver = ro.source_server.substr(0, 255);
        hd.dstserver = ro.dest_server.substr(0, 255);
    } else {
        hd.error_message = ro.error_message;
    }
    return rv;
}

// Group order of the detail and progress pages: by name, the first group's when it sorts
// first.
void by_name(const HdInfo& hd, int o[2]) {
    // o[n] is the index in hd.g of the group shown in column n. Groups svgB, svgA give {1, 0}, and
    // so do equal names, since strcmp has to be below zero for the first to lead. Values kept in
    // hd.g order must be read through o as well.
    bool first = std::strcmp(hd.g[0].svgname.c_str(), hd.g[1].svgname.c_str()) < 0;
    o[0] = first ? 0 : 1;
    o[1] = first ? 1 : 0;
}

}  // namespace

// All disks are read before the answer is begun, so ErrorCode can be its first line and a failing
// disk leaves no half-written list behind.
int get_hd_mirror_disk_list(request* r, char*, int, char* out, int room) {
    if (!out) {
        WLOG(1, "parameter: lpouthtml is NULL");
        return -1;
    }
    std::vector<std::string> names;
    std::vector<HdInfo> disks;
    int code = read_hd_disks(names, [&](HdInfo& hd) {
        if (int rv = get_hd_srv_list_info(hd); rv != 0) {
            WLOG(1, "get_hd_srv_list_info(\"%s\") failed.", hd.name.c_str());
            return rv;
        }
        // Not knowing the direction doesn't end the list: the disk stays in it with both names
        // blank. get_hd_mirror_info treats the same failure as the page's error.
        if (hd.g[0].color == 2 && hd.g[1].color == 2 && hd_recovery_direction(hd) != 0) {
            WLOG(2, "get_recovery_info(\"%s\") failed. Set to UNKNOWN", hd.name.c_str());
            hd.srcserver.clear();
            hd.dstserver.clear();
        }
        disks.push_back(std::move(hd));
        return 0;
    });
    code = state_page_code(code);
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0) {
        servers_line(a);
        a.add("MirrorDiskInfos.Length=%d\n", static_cast<int>(names.size()));
        for (size_t i = 0; i < disks.size(); ++i) {
            const HdInfo& hd = disks[i];
            a.add("MirrorDiskInfos[%d]=\"%s\",%d,%d,%d,\"%s\",\"%s\"\n", static_cast<int>(i),
                  hd.name.c_str(), hd.syncmode, make_mirror_diff_copy_flag(hd.diffcopy),
                  hd.syncswitch, hd.srcserver.c_str(), hd.dstserver.c_str());
        }
        for (size_t i = 0; i < disks.size(); ++i) {
            HdInfo& hd = disks[i];
            // The count states the server lines that follow.
            a.add("MD%d.ServerInfos.Length=%d\n", static_cast<int>(i),
                  static_cast<int>(hd.g[0].servers.size() + hd.g[1].servers.size()));
            // k runs on across both groups to match the length above: two servers in the first
            // group and one in the second are numbered 0, 1 and 2.
            int k = 0;
            for (HdGroup& g : hd.g)
                for (HdServer& s : g.servers) {
                    make_server_info(g, s);
                    a.add("MD%d.ServerInfos[%d]=\"%s\",%d,%d,%d\n", static_cast<int>(i), k++,
                          s.name.c_str(), s.color, s.actstat, 0);
                }
        }
    }
    return finish_page(a, out);
}

// Each read depends on the one before succeeding, apart from the percentages. Null pointers return
// -1 and a missing name -2 without an answer; from the budget on, failures go out as ErrorCode.
int get_hd_mirror_info(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "parameter: cmdparam is NULL.");
        return -1;
    }
    if (!out) {
        WLOG(1, "parameter: lpouthtml is NULL.");
        return -1;
    }
    HdInfo hd;
    if (!param(args, len, "MirrorDiskName", hd.name, 31)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -2;
    }
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout failed.");
    } else if ((code = get_hd_hdr_info(hd)) != 0) {
        WLOG(1, "get_hd_hdr_info() failed.");
    } else {
        // A failure here is tolerated: -1 in all four values makes `pct` print -- for them.
        if (get_hd_hdr_diff_percent(hd) != 0) {
            WLOG(2, "get_hd_hdr_diff_percent() failed.");
            for (HdGroup& g : hd.g) g.diffpercent = g.fspercent = -1;
        }
        // `code` is assigned here only when both groups show 2. A failed direction then skips the
        // server list and keeps its code; in the other cases, one group not at 2 or a direction
        // that was found, the else branch reads the servers and sets the code anew.
        if (hd.g[0].color == 2 && hd.g[1].color == 2 && (code = hd_recovery_direction(hd)) != 0) {
            WLOG(1, "get_recovery_info(\"%s\") failed.", hd.name.c_str());
        } else if ((code = get_hd_srv_list_info(hd)) != 0) {
            WLOG(1, "get_hd_srv_list_info(\"%s\") failed.", hd.name.c_str());
        }
    }
    code = state_page_code(code);
    // Indexed like hd.g, not by column, which is why the lines below read them through o. A time
    // that can't be formatted prints as an empty string, and after an error the loops don't run.
    std::string brk[2], upd[2];
    for (int i = 0; code == 0 && i < 2; ++i)
        if (!format_time(hd.g[i].mirrorbreaktime, brk[i])) brk[i].clear();
    for (int i = 0; code == 0 && i < 2; ++i)
        if (!format_time(hd.g[i].lastupdatetime, upd[i])) upd[i].clear();
    auto pct = [](int v) { return v == -1 ? std::string("--") : std::to_string(v); };
    // The shift divides by 1024 and rounds down: 1536 prints 1 and 512 prints 0. Only an exact 0
    // prints --.
    auto kb = [](uint64_t v) {
        return v == 0 ? std::string("--") : std::to_string(static_cast<long long>(v >> 10));
    };
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0) {
        int o[2];
        by_name(hd, o);
        const HdGroup &A = hd.g[o[0]], &B = hd.g[o[1]];
        a.add("ServerGroup=\"%s\",\"%s\"\n", A.svgname.c_str(), B.svgname.c_str());
        for (int n = 0; n < 2; ++n) {
            const HdGroup& g = hd.g[o[n]];
            a.add("SG%dServerInfo.Length=%d\n", n, static_cast<int>(g.servers.size()));
            // Unlike on the list page, numbering starts over in each group, since each has its own
            // length line. The media error is shown for the group's current server and as 0 for
            // the others.
            int k = 0;
            for (const HdServer& s : g.servers)
                a.add("SG%dServerInfo[%d]=\"%s\",%d,%d,%d\n", n, k++, s.name.c_str(),
                      hd_convert_server_status_to_client(s.status), 0,
                      s.name == g.cursrvname ? g.mediaerr : 0);
        }
        a.add("CurrentServer=\"%s\",\"%s\"\n", A.cursrvname.c_str(), B.cursrvname.c_str());
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(A.color),
              make_mirror_color_change(B.color));
        a.add("ActiveStatus=%d,%d\n", make_mirror_active_flag(A.activeflag),
              make_mirror_active_flag(B.activeflag));
        a.add("MediaError=%d,%d\n", A.mediaerr, B.mediaerr);
        a.add("MirrorBreakTime=\"%s\",\"%s\"\n", brk[o[0]].c_str(), brk[o[1]].c_str());
        a.add("LastDataUpdateTime=\"%s\",\"%s\"\n", upd[o[0]].c_str(), upd[o[1]].c_str());
        a.add("DeviceName=\"%s\",\"%s\"\n", A.dppath.c_str(), B.dppath.c_str());
        a.add("DiffPercent=\"%s\",\"%s\"\n", pct(A.diffpercent).c_str(),
              pct(B.diffpercent).c_str());
        a.add("FSValidPercent=\"%s\",\"%s\"\n", pct(A.fspercent).c_str(), pct(B.fspercent).c_str());
        a.add("NMPSize=\"%s\",\"%s\"\n", kb(A.nmp_size).c_str(), kb(B.nmp_size).c_str());
        a.add("DirtyFlag=%d,%d\n", make_mirror_dirty_flag(A.dirty, A.isolate),
              make_mirror_dirty_flag(B.dirty, B.isolate));
        a.add("DiffCopy=%d\n", make_mirror_diff_copy_flag(hd.diffcopy));
        a.add("SourceServer=\"%s\"\n", hd.srcserver.c_str());
        a.add("CPError=0,0\n");
        a.add("DiskError=%d,%d\n", A.mediaerr, B.mediaerr);
    }
    return finish_page(a, out);
}

// Two reads feed the page: the recovery request for the progress and the disk's state for the
// colours and active flags. The second runs only if the first succeeded, and both must succeed for
// the lines after ErrorCode.
int get_hd_recovery_progress(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "parameter: cmdparam is NULL.");
        return -1;
    }
    if (!out) {
        WLOG(1, "parameter: lpouthtml is NULL.");
        return -1;
    }
    std::string name, src;
    if (!param(args, len, "MirrorDiskName", name, 255)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -2;
    }
    if (!param(args, len, "SrcSvrName", src, 256)) {
        WLOG(1, "parameter %s needed.", "SrcSvrName");
        return -2;
    }
    RecoveryOut ro;
    HdInfo hd;
    std::string message;
    int code = start_page_budget();
    if (code != 0) {
        WLOG(1, "set_and_check_timeout failed.");
    } else {
        RecoveryIn in;
        in.action_flag = 3;
        in.mirror_name = name;
        in.mirror_type = 1;
        if ((code = get_recovery_info(in, ro)) != 0) {
            WLOG(1, "get_recovery_info failed.");
            // Only -1 carries a text, from whichever read failed. ErrMsg is also written, but
            // empty, when the budget check itself gives -1.
            if (code == -1) message = ro.error_message.substr(0, 127);
        } else {
            hd.name = name.substr(0, 31);
            if ((code = get_hd_hdr_info(hd)) != 0) {
                WLOG(1, "get_hd_hdr_info(\"%s\") failed.", hd.name.c_str());
                if (code == -1) message = hd.error_message;
            }
        }
    }
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == -1) a.add("ErrMsg=\"%s\"\n", message.c_str());
    if (code == 0) {
        int o[2];
        by_name(hd, o);
        // LeftTime is in seconds: 1 h, 2 min and 3 s give 3723.
        a.add("RecoveryStatus=%d\nPercent=%d\nLeftTime=%d\n", ro.status, ro.percent,
              ro.left_h * 3600 + ro.left_m * 60 + ro.left_s);
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(hd.g[o[0]].color),
              make_mirror_color_change(hd.g[o[1]].color));
        a.add("ActiveStatus=%d,%d\n", make_mirror_active_flag(hd.g[o[0]].activeflag),
              make_mirror_active_flag(hd.g[o[1]].activeflag));
    }
    return finish_page(a, out);
}

int get_hd_error_mirror_list(request* r, char*, int, char* out, int room) {
    if (!out) {
        WLOG(1, "parameter: lpouthtml is NULL");
        return -1;
    }
    std::vector<std::string> names;
    std::vector<ErrorListDisk> disks;
    int code = read_hd_disks(names, [&](HdInfo& hd) {
        // Only what the shared writer needs is copied; the server lists are not read for this
        // page, and the groups stay in the order of hd.g.
        ErrorListDisk d;
        d.name = hd.name;
        for (int g = 0; g < 2; ++g) {
            d.st[g].color = hd.g[g].color;
            d.st[g].isolate = hd.g[g].isolate;
        }
        d.mdc_status = hd.mdcstatus;
        disks.push_back(std::move(d));
        return 0;
    });
    Answer a(r, out, room);
    if (!write_mirror_error_list(a, state_page_code(code), disks)) return -1;
    return finish_page(a, out);
}

// The two colours follow hd.g, not the group names as on the detail page, so the columns of the
// two pages can differ.
int get_hd_mirror_diff_info(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "parameter: cmdparam is NULL.");
        return -1;
    }
    if (!out) {
        WLOG(1, "parameter: lpouthtml is NULL");
        return -1;
    }
    HdInfo hd;
    if (!param(args, len, "MirrorDiskName", hd.name, 31)) {
        WLOG(1, "parameter %s needed.", "MirrorDiskName");
        return -2;
    }
    int code = start_page_budget();
    if (code != 0)
        WLOG(1, "set_and_check_timeout() failed.");
    else if ((code = get_hd_hdr_info(hd)) != 0)
        WLOG(1, "get_hd_hdr_info(\"%s\") failed.", hd.name.c_str());
    code = state_page_code(code);
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    if (code == 0)
        a.add("DiffStatus=%d,%d\n", make_mirror_color_change(hd.g[0].color),
              make_mirror_color_change(hd.g[1].color));
    return finish_page(a, out);
}

// Mirror type 1 marks the hybrid disk, as in the recovery requests above; the cancel below must
// pass the same value.
int hd_mirror_recovery(request* r, char* args, int len, char* out, int room) {
    return mirror_recovery_with_mirror_type(r, args, len, out, room, 1);
}

int cancel_hd_mirror_recovery(request* r, char* args, int len, char* out, int room) {
    return cancel_mirror_recovery_with_mirror_type(r, args, len, out, room, 1);
}
