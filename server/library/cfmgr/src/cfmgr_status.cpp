// Live status of the servers (service, group, resource and monitor plug-ins, one request
// per server and query) and the upload guard that turns the difference level and the
// change lists into upload conditions and the objects that must be stopped first.
#include "cfmgr_status.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "cfmgr_int.h"

#include "cs_text.h"
namespace {

// Queries the connected servers for status, keeps the decoded answers in globals and derives from
// them what an upload requires. GetGrpStatus, GetRscStatus and GetMonStatus build a request from
// the running configuration, send it through ask_all and hold the answers; the matching Check
// functions read only what is held. cf_guard joins those verdicts with the service words and the
// change lists and records objects in the table set by InitializeObject. The status queries,
// SetServerList and InitializeObject therefore come before CheckUploadGuard, which itself asks for
// services only. The globals have no lock, so calls must not overlap.
template <typename T>
struct HeldStatus {
    std::string srvname;
    std::vector<T> entries;
};

std::vector<std::string> g_servers;
// These flags tell a completed query from one that failed or was never made; an empty vector alone
// could mean either.
bool g_grpheld = false, g_rscheld = false, g_monheld = false;
std::vector<HeldStatus<MOXGETGRPST>> gl_grpstat;
std::vector<HeldStatus<MOXGETRSCST>> gl_rscstat;
std::vector<HeldStatus<MOXGETMONST>> gl_monstat;

// Borrowed from the caller of InitializeObject and never freed here, so the table must stay valid
// for as long as record can run.
CFMGR_OBJECT* gl_object = nullptr;
int gl_objmax = 0;
int gl_objnum = 0;

// Decodes a reply made of a count followed by that many fixed-size entries. The output is cleared
// first, so a refused reply leaves it empty. Bytes after the last counted entry are ignored.
template <typename T>
bool read_counted(const void* data, size_t size, std::vector<T>& out) {
    out.clear();
    if (data == nullptr || size < MOXGETSTAT_COUNT_SIZE) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t count = 0;
    std::memcpy(&count, p, 4);
    count = ntohl(count);
    // Dividing the remaining size, instead of multiplying the count, keeps a huge count from
    // overflowing the test. With room for two entries, a count of 3 is refused. The subtraction
    // cannot wrap because the header size was checked above.
    if (count > (size - MOXGETSTAT_COUNT_SIZE) / sizeof(T)) return false;
    if (count == 0) return true;
    out.resize(count);
    std::memcpy(out.data(), p + MOXGETSTAT_COUNT_SIZE, count * sizeof(T));
    // Only the status words are numbers that need their byte order changed; after this loop they
    // can be compared with host-order constants.
    for (T& e : out) {
        e.status = static_cast<int32_t>(ntohl(static_cast<uint32_t>(e.status)));
        e.err = static_cast<int32_t>(ntohl(static_cast<uint32_t>(e.err)));
    }
    return true;
}

// Sends one request to a plug-in on every connection at once and collects each server's
// answer; 3 when the request as a whole failed.
int ask_all(TRNCL_CONNECTION_INFO* conns, const char* id, std::vector<unsigned char>& request,
            std::vector<CfReply>& replies) {
    replies.clear();
    // One request buffer serves all connections, so it must stay unchanged until the multi call
    // returns. Clearing datainfo first removes what an earlier request left there, including
    // output pointers that would otherwise be freed below.
    for (auto* c = conns; c != nullptr; c = c->next) {
        std::memset(&c->datainfo, 0, sizeof c->datainfo);
        cs::copy_field(c->datainfo.getparam.id, id);
        c->datainfo.getparam.in_size = static_cast<unsigned int>(request.size());
        c->datainfo.getparam.in_data = request.data();
    }
    const int rc = trncl_multi_getparam(conns);
    // The answers are taken over before the overall result is judged, so the output buffers are
    // released even when the request as a whole failed.
    for (auto* c = conns; c != nullptr; c = c->next) {
        TRNCL_GET_PARAM_INFO& p = c->datainfo.getparam;
        CfReply r;
        r.server = c->cnhost;
        r.status = c->status;
        r.ret = p.ret;
        r.has_data = p.out_data != nullptr;
        if (p.out_data != nullptr)
            r.data.assign(static_cast<unsigned char*>(p.out_data),
                          static_cast<unsigned char*>(p.out_data) + p.out_size);
        // The reply now owns a copy. Resetting the pointer and size after the free keeps a later
        // user of this connection from touching the released buffer.
        std::free(p.out_data);
        p.out_data = nullptr;
        p.out_size = 0;
        p.in_data = nullptr;
        replies.push_back(std::move(r));
    }
    // A failure of individual servers is not an error at this level: the replies carry their own
    // status, and the caller judges them one by one through answered.
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) {
        CFLOG(1, "trncl_multi_getparam(all server) failed(ret:%d)", rc);
        return 3;
    }
    return 0;
}

// The judgement every query makes of one server's answer.
bool answered(const CfReply& r, const char* what) {
    // The tests run from transport to plug-in result to payload, so the log names the earliest
    // cause. A server with status 2 and ret 5 is logged for its status only.
    if (r.status > 1)
        CFLOG(1, "get %s status failed(%s status:%d)", what, r.server.c_str(), r.status);
    else if (r.ret != 0)
        CFLOG(1, "get %s status failed(%s ret:%d)", what, r.server.c_str(), r.ret);
    else if (r.data.empty())
        CFLOG(1, "get %s status failed(%s size:0)", what, r.server.c_str());
    else if (!r.has_data)
        CFLOG(1, "get %s status failed(%s data:null)", what, r.server.c_str());
    else
        return true;
    return false;
}

// Appends the value in network order, the form in which read_counted expects the count of a reply.
void put_u32(std::vector<unsigned char>& buf, uint32_t v) {
    v = htonl(v);
    const auto* b = reinterpret_cast<const unsigned char*>(&v);
    buf.insert(buf.end(), b, b + 4);
}

// Appends a fixed slot of 32 bytes. At most 31 bytes of the name are copied, so the slot always
// ends in a zero: "web" becomes three letters and 29 zeros.
void put_name(std::vector<unsigned char>& buf, const std::string& s) {
    unsigned char slot[32] = {};
    std::memcpy(slot, s.data(), std::min<size_t>(s.size(), 31));
    buf.insert(buf.end(), slot, slot + 32);
}

// Holds either all servers' answers or none. The old status is dropped first, and the loop goes on
// after a failure so that each failing server is logged. With servers A and B where only B fails,
// A's entries are discarded too and the result is 3.
template <typename T>
int hold(const char* what, const std::vector<CfReply>& replies, std::vector<HeldStatus<T>>& held,
         bool& isheld) {
    held.clear();
    isheld = false;
    bool failed = false;
    std::vector<HeldStatus<T>> out;
    for (const auto& r : replies) {
        HeldStatus<T> h;
        h.srvname = r.server;
        if (!answered(r, what)) {
            failed = true;
        } else if (!read_counted(r.data.data(), r.data.size(), h.entries)) {
            CFLOG(1, "get %s status failed(%s size:%zu)", what, r.server.c_str(), r.data.size());
            failed = true;
        }
        out.push_back(std::move(h));
    }
    if (failed) return 3;
    held = std::move(out);
    isheld = true;
    return 0;
}

int query(TRNCL_CONNECTION_INFO* conns, int kind, const char* id,
          std::vector<unsigned char>& request) {
    std::vector<CfReply> replies;
    if (int rc = ask_all(conns, id, request, replies); rc != 0) return rc;
    return cf_hold_replies(kind, replies);
}

// Resources (kind 1) or monitors (kind 2) of the running configuration.
int GetEnumRsc(std::vector<CHG_RSC>& out, int kind) {
    out.clear();
    const std::string base = kind == 1 ? "/root/resource" : "/root/monitor";
    std::vector<std::string> types;
    // A type list that cannot be read counts as an empty configuration: the result is 0 with no
    // entries, which ask_rsc turns into 2.
    if (int rc = GetConfEnumValue((base + "/types").c_str(), types, CF_SIDE_CURRENT); rc != 0) {
        if (rc == 1)
            CFLOG(2, "GetConfEnumValue(%s) failed. (ret=%d)", (base + "/types").c_str(), rc);
        CFLOG(4, "resource not exist.");
        return 0;
    }
    for (const auto& t : types) {
        std::vector<std::string> names;
        if (GetConfEnumValue((base + "/" + t).c_str(), names, CF_SIDE_CURRENT) != 0) continue;
        for (const auto& n : names) {
            CHG_RSC r{n, "", t};
            if (kind == 1) {
                const int rc =
                    GetGroupNameFromResource(n.c_str(), t.c_str(), r.grpname, CF_SIDE_CURRENT);
                // A resource without a group is left out of the query, while any other lookup
                // error ends the whole enumeration.
                if (rc == 2) {
                    CFLOG(2, "group not found.(rcname=\"%s\", rctype=\"%s\", %d)", n.c_str(),
                          t.c_str(), CF_SIDE_CURRENT);
                    continue;
                }
                if (rc != 0) {
                    CFLOG(1, "GetGroupNameFromResource(%s@%s) failed(err:%d)", t.c_str(), n.c_str(),
                          rc);
                    return 1;
                }
            }
            out.push_back(std::move(r));
        }
    }
    return 0;
}

// 0 stopped (or nothing held), -1 running or unknown somewhere, 1 cannot judge.
template <typename T, typename Match>
int check_held(const std::vector<HeldStatus<T>>& held, const char* server, const char* what,
               Match match) {
    std::vector<char> block;
    std::string inst;
    if (cf_installpath(inst) != 0) {
        CFLOG(1, "Getcursvrnodelist failed(%d).", 1);
        return 1;
    }
    int num = 0, size = 0;
    const std::string conf = inst + "/etc/mox.conf";
    // The first call, without a buffer, yields the size; the second fills the block. The node
    // records are chained inside that block, so it has to outlive the loop below.
    if (trncl_getlocalnodelist(conf.c_str(), nullptr, &num, &size) != 0 || size <= 0) {
        CFLOG(1, "Getcursvrnodelist failed(%d).", 1);
        return 1;
    }
    block.assign(static_cast<size_t>(size), 0);
    auto* nodes = reinterpret_cast<TRNCL_NODE_INFO*>(block.data());
    if (trncl_getlocalnodelist(conf.c_str(), nodes, &num, &size) != 0) {
        CFLOG(1, "Getcursvrnodelist failed(%d).", 1);
        return 1;
    }
    for (const auto& h : held) {
        if (server != nullptr && strcasecmp(server, h.srvname.c_str()) != 0) continue;
        bool known = false;
        for (auto* n = nodes; n != nullptr; n = n->next)
            known = known || strcasecmp(n->szhost, h.srvname.c_str()) == 0;
        if (!known) continue;
        for (const T& e : h.entries) {
            if (!match(e)) continue;
            // An error on the entry outweighs its status: even a status of 2 gives -1 here,
            // because it cannot be relied on.
            if (e.err != 0) {
                CFLOG(2, "%s on sever(%s) get status failed(%d)", what, h.srvname.c_str(), e.err);
                return -1;
            }
            CFLOG(4, "%s on sever(%s) status=(%d)", what, h.srvname.c_str(), e.status);
            // Status 2 is the one value that passes as stopped. If the first server reports 2 and
            // the second 1, the search goes on past the first and returns -1 at the second.
            if (e.status != 2) return -1;
            break;
        }
    }
    return 0;
}

// Logs the object and, if a table is registered, stores it in the next slot. Without a table, or
// with a full one, only the log shows it, while cf_guard still sets the condition.
void record(int type, const std::string& grp, const std::string& name, const std::string& rtype) {
    if (type == CFMGR_OBJ_GROUP)
        CFLOG(4, "need stop object(type:%d, grp:%s).", type, grp.c_str());
    else if (type == CFMGR_OBJ_RESOURCE)
        CFLOG(4, "need stop object(type:%d, grpname:%s, rscname:%s, rsctype:%s).", type,
              grp.c_str(), name.c_str(), rtype.c_str());
    else
        CFLOG(4, "need stop object(type:%d, rscname:%s, rsctype:%s).", type, name.c_str(),
              rtype.c_str());
    if (gl_object == nullptr) return;
    if (gl_objnum >= gl_objmax) {
        CFLOG(1, "gl_object is full.");
        return;
    }
    CFMGR_OBJECT& o = gl_object[gl_objnum++];
    o.type = type;
    bool whole = cs::copy_field(o.grpname, grp);
    // The single & makes both copies run; with && a name that was cut would leave the type field
    // unfilled.
    if (type != CFMGR_OBJ_GROUP)
        whole = cs::copy_field(o.rscname, name) & cs::copy_field(o.rsctype, rtype) & whole;
    if (!whole)
        CFLOG(1, "object name too long, cut(%s/%s/%s).", grp.c_str(), name.c_str(), rtype.c_str());
}

}  // namespace

bool cf_read_grpstat(const void* data, size_t size, std::vector<MOXGETGRPST>& out) {
    return read_counted(data, size, out);
}
bool cf_read_rscstat(const void* data, size_t size, std::vector<MOXGETRSCST>& out) {
    return read_counted(data, size, out);
}
bool cf_read_monstat(const void* data, size_t size, std::vector<MOXGETMONST>& out) {
    return read_counted(data, size, out);
}
// Accepts a reply larger than the structure but not a smaller one, and leaves the output untouched
// when it refuses. The copy also avoids reading the words through a possibly misaligned pointer.
bool cf_read_svcstat(const void* data, size_t size, MOXGETSVCST_OUT_PARAM& out) {
    if (data == nullptr || size < sizeof out) return false;
    std::memcpy(&out, data, sizeof out);
    out.servicestatus = ntohl(out.servicestatus);
    out.errcode = ntohl(out.errcode);
    return true;
}

// Replaces the list that CheckSvrExist searches. Until it is set, a stopped server adds no bit to
// a service word, since cf_svc_word counts stopped servers only if they are listed.
void SetServerList(std::vector<std::string> servers) {
    g_servers = std::move(servers);
}

int CheckSvrExist(const char* name) {
    for (const auto& s : g_servers)
        if (strcasecmp(s.c_str(), name) == 0) return 1;
    return 0;
}

// Adds bits to the caller's word and never clears it, so the word must start at 0, as in
// CheckUploadGuard. A running server and a listed one that reports 2 together give 0x1 | 0x2 =
// 0x3.
int cf_svc_word(unsigned int id, const std::vector<CfReply>& replies, int* word) {
    bool usable = false;
    bool failed = false;
    char what[32];
    std::snprintf(what, sizeof what, "service(%u)", id);
    for (const auto& rep : replies) {
        MOXGETSVCST_OUT_PARAM r{};
        const char* host = rep.server.c_str();
        if (!answered(rep, what) || !cf_read_svcstat(rep.data.data(), rep.data.size(), r)) {
            failed = true;
        } else if (r.errcode != 0) {
            CFLOG(1, "get service(%u) status failed(%s errcode:0x%x)", id, host, r.errcode);
            failed = true;
        } else {
            CFLOG(4, "service(%u) on sever(%s) status=(%u)", id, host, r.servicestatus);
            // Here -1 stands for a status outside the known values and counts as a failure,
            // whereas 0 is a usable answer that adds nothing, as for a stopped server not in the
            // list.
            int bit = -1;
            if (r.servicestatus == 1 || r.servicestatus == 0x10001 || r.servicestatus == 0x10002)
                bit = CF_SVC_RUNNING;
            else if (r.servicestatus == 10)
                bit = CF_SVC_NODE_UP;
            else if (r.servicestatus == 2 || r.servicestatus == 9)
                bit = CheckSvrExist(host) ? CF_SVC_STOPPED : 0;
            if (bit < 0) {
                CFLOG(2, "invalid status(sever:%s service:%u status:0x%x code:0x%x)", host, id,
                      r.servicestatus, r.errcode);
                failed = true;
            } else {
                usable = true;
                // A failure mark once set stays: a later server's answer does not clear it.
                if (!failed) *word |= bit;
            }
        }
    }
    // Without a single usable answer, which includes an empty reply list, the word is left as it
    // was, without the failure mark. If one server runs and a later one fails, the word becomes
    // 0x1 | 0x8 = 0x9. Both cases return 1.
    if (!usable) {
        CFLOG(1, "get all service(%u) status failed.", id);
        return 1;
    }
    if (failed) {
        *word |= CF_SVC_FAILED;
        CFLOG(1, "service(%u) status is invalid.", id);
        return 1;
    }
    return 0;
}

int GetSvcStatus(TRNCL_CONNECTION_INFO* conns, unsigned int id, int* word) {
    std::vector<unsigned char> request;
    put_u32(request, id);
    std::vector<CfReply> replies;
    if (int rc = ask_all(conns, "moxgetsvcstat", request, replies); rc != 0) return rc;
    return cf_svc_word(id, replies, word);
}

int cf_hold_replies(int kind, const std::vector<CfReply>& replies) {
    switch (kind) {
        case 1:
            return hold("group", replies, gl_grpstat, g_grpheld);
        case 2:
            return hold("resource", replies, gl_rscstat, g_rscheld);
        default:
            return hold("monitor resource", replies, gl_monstat, g_monheld);
    }
}

// Drops the held status before anything can fail, so an early return never leaves old answers
// behind. Returns 2 when no groups are configured.
int GetGrpStatus(TRNCL_CONNECTION_INFO* conns) {
    FreeGrpStatus();
    std::vector<std::string> groups;
    const int rc = GetConfEnumValue("/root/group", groups, CF_SIDE_CURRENT);
    if (rc == 2) {
        CFLOG(4, "group not found.(%s)", "/root/group");
        return 2;
    }
    if (rc != 0) {
        CFLOG(1, "GetConfEnumValue(%s) failed. (ret=%d)", "/root/group", rc);
        return rc;
    }
    // The request is the count followed by one name slot per group: two groups take 4 + 2 * 32 =
    // 68 bytes.
    std::vector<unsigned char> request;
    put_u32(request, static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) put_name(request, g);
    return query(conns, 1, "moxgetgrpstat", request);
}

namespace {

// The kind here is that of GetEnumRsc (1 resource, 2 monitor); cf_hold_replies numbers the same
// queries 2 and 3, hence the change in the calls at the end.
int ask_rsc(TRNCL_CONNECTION_INFO* conns, int kind) {
    std::vector<CHG_RSC> list;
    if (GetEnumRsc(list, kind) != 0) return 0;  // nothing held: judged as unknown later
    if (list.empty()) {
        CFLOG(4, "resource not found.");
        return 2;
    }
    std::vector<unsigned char> request;
    put_u32(request, static_cast<uint32_t>(list.size()));
    for (const auto& r : list) {
        // Slot order matters: group, type, name for a resource (96 bytes), but only type and name
        // for a monitor (64 bytes).
        if (kind == 1) put_name(request, r.grpname);
        put_name(request, r.rsctype);
        put_name(request, r.rscname);
    }
    return kind == 1 ? query(conns, 2, "moxgetrscstat", request)
                     : query(conns, 3, "moxgetmonstat", request);
}

}  // namespace

int GetRscStatus(TRNCL_CONNECTION_INFO* conns) {
    FreeRscStatus();
    return ask_rsc(conns, 1);
}

int GetMonStatus(TRNCL_CONNECTION_INFO* conns) {
    FreeMonStatus();
    return ask_rsc(conns, 2);
}

void FreeGrpStatus() {
    gl_grpstat.clear();
    g_grpheld = false;
}
void FreeRscStatus() {
    gl_rscstat.clear();
    g_rscheld = false;
}
void FreeMonStatus() {
    gl_monstat.clear();
    g_monheld = false;
}

// Reads held status only and sends nothing, so the answer is as old as the last GetGrpStatus.
int CheckGrpStatus(const char* server, const char* group) {
    if (!g_grpheld) {
        CFLOG(4, "gl_grpstat is null.");
        return 0;
    }
    if (group == nullptr || group[0] == '\0') {
        CFLOG(1, "grpname is null.");
        return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "group(%s)", group);
    return check_held(gl_grpstat, server, what, [group](const MOXGETGRPST& e) {
        // The bound is the field size, so a name that fills its field without a terminating zero
        // is not read past its end.
        return strncasecmp(e.name, group, sizeof e.name) == 0;
    });
}

int CheckRscStatus(const char* server, const char* /*type*/, const char* name) {
    if (!g_rscheld) {
        CFLOG(4, "gl_rscstat is null.");
        return 0;
    }
    if (name == nullptr || name[0] == '\0') {
        CFLOG(1, "rscname is null.");
        return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "resource(%s)", name);
    // An entry that could not be read is judged by its status, like any other.
    return check_held(gl_rscstat, server, what, [name](const MOXGETRSCST& e) {
        return strncasecmp(e.rscname, name, sizeof e.rscname) == 0;
    });
}

int CheckMonStatus(const char* server, const char* /*type*/, const char* name) {
    // Unlike the group check, missing status gives -1 here, so cf_guard treats a changed monitor
    // as one to be stopped.
    if (!g_monheld) {
        CFLOG(1, "gl_monstat is null, maybe GetMonStatus() failed.");
        return -1;
    }
    if (name == nullptr || name[0] == '\0') {
        CFLOG(1, "rscname is null.");
        return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "monitor(%s)", name);
    return check_held(gl_monstat, server, what, [name](const MOXGETMONST& e) {
        return strncasecmp(e.monname, name, sizeof e.monname) == 0;
    });
}

// Searches all held servers without the node list filter of check_held; one entry with status 1 is
// enough. With nothing held the result is 0.
int CheckRscStatusOnline(const char* name) {
    for (const auto& h : gl_rscstat)
        for (const auto& e : h.entries)
            if (strncasecmp(e.rscname, name, sizeof e.rscname) == 0 && e.status == 1) return 1;
    return 0;
}

// The size is in bytes, not entries: room for two and a half objects gives two. Marking the slots
// free lets a reader recognise the ones that record did not fill. A null table switches recording
// off.
void InitializeObject(CFMGR_OBJECT* table, int size) {
    gl_object = table;
    gl_objnum = 0;
    gl_objmax = table != nullptr && size > 0 ? size / static_cast<int>(sizeof(CFMGR_OBJECT)) : 0;
    for (int i = 0; i < gl_objmax; ++i) table[i].type = CFMGR_OBJ_FREE;
}

// A null table detaches any earlier one. Otherwise objects go to the table last given to
// InitializeObject. If a service query fails, its code is returned and the conditions are not
// written.
int CheckUploadGuard(TRNCL_CONNECTION_INFO* conns, int* conditions, CFMGR_OBJECT* table) {
    if (table == nullptr) InitializeObject(nullptr, 0);
    int pm = 0, md = 0;
    if (int rc = GetSvcStatus(conns, 1, &pm); rc != 0) return rc;
    if (int rc = GetSvcStatus(conns, 2, &md); rc != 0) return rc;
    return cf_guard(pm, md, conditions);
}

// Works from the held status, the change lists and the two words alone, without any request. The
// conditions are written before the closing check, so the caller has them even when the result is
// not 0.
int cf_guard(int pm, int md, int* conditions) {
    const int d = GetDifLevel();
    // Any bit besides the stopped one counts as running: 0x2 and 0 give false, while 0x3, 0x4 and
    // 0x8 give true.
    const bool runs = (pm & ~CF_SVC_STOPPED) != 0;
    int c = 0;
    if (d & CFMGR_LEVEL_REBOOT) {
        c |= CFMGR_UPCOND_REBOOT;
        if (runs) c |= CFMGR_UPCOND_STOP_CLUSTER;
    }
    if ((d & CFMGR_LEVEL_STOP_CLUSTER) && runs) c |= CFMGR_UPCOND_STOP_CLUSTER;
    // Suspending needs a server that really runs the service; a word of 0x4 satisfies runs but not
    // this test. A required cluster stop makes suspending pointless.
    if ((d & CFMGR_LEVEL_SUSPEND) && !(d & CFMGR_LEVEL_STOP_CLUSTER) && runs &&
        (pm & CF_SVC_RUNNING))
        c |= CFMGR_UPCOND_SUSPEND;
    if ((d & CFMGR_LEVEL_STOP_GROUP) && runs) {
        for (const auto& g : ChgGrpList()) {
            // Only -1 calls for a stop; a result of 1, where no judgement was possible, is passed
            // over like 0.
            if (CheckGrpStatus(nullptr, g.grpname.c_str()) != -1) continue;
            record(CFMGR_OBJ_GROUP, g.grpname, "", "");
            c |= CFMGR_UPCOND_STOP_GROUP;
        }
    }
    if ((d & CFMGR_LEVEL_STOP_RESOURCE) && runs) {
        int count = 0;
        for (const auto& r : ChgRscList()) {
            // An empty group name marks the entry as a monitor, which decides both the check used
            // here and the type recorded below.
            const int st = r.grpname.empty()
                               ? CheckMonStatus(nullptr, r.rsctype.c_str(), r.rscname.c_str())
                               : CheckRscStatus(nullptr, r.rsctype.c_str(), r.rscname.c_str());
            if (st != -1) continue;
            bool covered = false;
            // A resource whose group is itself in the change list is not recorded on its own,
            // since it belongs to the group's entry. Monitors have no group and are never skipped
            // this way.
            for (const auto& g : ChgGrpList()) covered = covered || g.grpname == r.grpname;
            if (!r.grpname.empty() && covered) continue;
            record(r.grpname.empty() ? CFMGR_OBJ_MONITOR : CFMGR_OBJ_RESOURCE, r.grpname, r.rscname,
                   r.rsctype);
            ++count;
        }
        if (count > 0) c |= CFMGR_UPCOND_STOP_RESOURCE;
    }
    // A cluster stop replaces the suspend, group and resource conditions; only the reboot
    // condition is kept beside it. Objects already recorded stay in the table. The restart and
    // agent conditions are added after this step and so are not lost.
    if ((c & CFMGR_UPCOND_STOP_CLUSTER) == CFMGR_UPCOND_STOP_CLUSTER)
        c = CFMGR_UPCOND_STOP_CLUSTER | (c & CFMGR_UPCOND_REBOOT);
    if (d & CFMGR_LEVEL_RESTART_ALERT) c |= CFMGR_UPCOND_RESTART_ALERT;
    if (d & CFMGR_LEVEL_RESTART_VUVADI) c |= CFMGR_UPCOND_RESTART_VUVADI;
    if ((d & CFMGR_LEVEL_STOP_MDAGENT) && (md & ~CF_SVC_STOPPED) != 0)
        c |= CFMGR_UPCOND_STOP_MDAGENT;
    *conditions = c;
    if (!cmd_type && c != 0) {
        const int low = c & ~CFMGR_UPCOND;
        if ((low & 0xD) && (pm & CF_SVC_NODE_UP)) return 47;
        if ((low & 0xE) && (pm & CF_SVC_STOPPED)) return 48;
    }
    return 0;
}
