// Common settings and parameter values of resources and monitors for management tools
// (callback codes 46-49 and 68), with one word per server telling where an object has
// settings of its own, and the cluster's management address (code 36). Nothing is changed.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "rc.h"
#include "rc_util.h"

namespace {

using rcapi::cfg_path;
using rcapi::TraceBlock;
using rcapi::ValueList;

// Fixed request layout of code 46, made of char arrays alone: 256 + 32 + 256 = 544 bytes, which
// the assert pins. common_frame checks name and type, yet passes just the name on, because the
// type and the group are looked up from the configuration.
struct RscComIn {
    char name[256];
    char type[32];
    char grpname[256];
};
static_assert(sizeof(RscComIn) == 544);

// Adds a server name to the fields of RscComIn. An empty srvname means that values are wanted for
// no server in particular; otherwise it must name a configured server.
struct RscValsIn {
    char name[256];
    char type[32];
    char grpname[256];
    char srvname[256];
};
static_assert(sizeof(RscValsIn) == 800);

// Serves both monitor record requests, codes 48 and 68. They differ in the reply type alone, so
// one request layout is enough.
struct MonComIn {
    char name[256];
    char type[32];
};
static_assert(sizeof(MonComIn) == 288);

// Has no group field, which is why rc_api_get_monvals passes nullptr for grpname and the trace
// leaves that line out.
struct MonValsIn {
    char name[256];
    char type[32];
    char srvname[256];
};
static_assert(sizeof(MonValsIn) == 544);

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The configured servers: a non-empty list, or RC_ERROR_XML.
int servers(std::vector<std::string>* names) {
    int e = rc_enum_names("/root/server", names);
    // An allocation failure keeps its own code so that the caller can tell it from a bad
    // configuration. Every other failure becomes RC_ERROR_XML.
    if (e == RC_ERROR_ALLOC) return e;
    if (e != 0 || names->empty()) {
        // A read that succeeds with an empty list has no error code to show, so the trace gets 4,
        // the value the other readers here take as "no such list".
        if (e == 0) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", 4u);
        return RC_ERROR_XML;
    }
    return 0;
}

// One word per server at its id: 2 outside the object's policy (when it has one), 1 where
// the object has settings of its own, else 0. `policy` is called only when the object has
// its own server list; it leaves the list empty and returns false for "all servers".
template <class Policy>
int server_words(const std::string& own_path, const std::vector<std::string>& srvs, uint32_t* words,
                 Policy policy) {
    // `own` holds the servers for which the object has a section of its own, `inside` the servers
    // its policy allows. Both hold server names and are matched against `srvs` by text.
    std::vector<std::string> own;
    int e = rc_enum_names(own_path.c_str(), &own);
    // Without a server list of its own the object has nothing to mark: the words stay as the
    // caller supplied them and the policy is not read at all.
    if (e == 4) return 0;
    if (e != 0) return e == RC_ERROR_ALLOC ? e : RC_ERROR_XML;
    std::vector<std::string> inside;
    bool limited = false;
    if (int r = policy(&inside, &limited)) return r;
    if (!limited) RCTR(8, "policy is all servers.");
    for (const std::string& s : srvs) {
        int id = 0;
        // The words are indexed by server id, not by position in `srvs`, so a list enumerated in
        // another order still gives the same reply.
        if (int r = rc_gmint_chgsrvid(s.c_str(), &id)) return r;
        // The caller reserved one word per configured server, so an id is valid from 0 to
        // srvs.size() - 1. With three servers, id 3 would write past the end of the reply.
        if (id < 0 || static_cast<size_t>(id) >= srvs.size()) {
            RCTR(1, "id too huge(srvname=[%s], id=[%d]).", s.c_str(), id);
            return RC_ERROR_XML;
        }
        // The policy outranks own settings. For servers a, b, c with ids 0, 1, 2, a policy of a
        // and b and own settings for b and c, the words are 0, 1, 2: c is outside the policy, so
        // its settings do not count.
        words[id] = limited && !contains(inside, s) ? 2u : contains(own, s) ? 1u : 0u;
    }
    return 0;
}

// A list that may be absent: false in *present when it is.
int optional_list(const std::string& path, std::vector<std::string>* items, bool* present) {
    // Code 4 means the list is absent, which is success with *present false. A list that reads
    // with 0 but holds no names still counts as present, and server_words would then mark each
    // server as outside the policy.
    int e = rc_enum_names(path.c_str(), items);
    *present = e == 0;
    if (e == 4) return 0;
    if (e != 0) return e == RC_ERROR_ALLOC ? e : RC_ERROR_XML;
    return 0;
}

// The index printed is the server id, as server_words stored it.
void trace_words(TraceBlock* tb, const uint32_t* words, size_t n) {
    for (size_t i = 0; i < n; ++i) tb->out("  [o] srvsep[%d]: %u", static_cast<int>(i), words[i]);
}

// Code 46's record. A recovery setting that the configuration and the type's policy leave
// out reads as the value this daemon acts on, so that a management tool is shown the
// resource as it runs instead of an error. `core` is this daemon's own read, which judges
// broken dependencies itself.
int rsc_common(const char* name, bool core, void** out, int* outsize, TraceBlock* tb) {
    // Builds the record in a fixed order: resolve type and group by name, size the reply from the
    // server count, read the fields, then fill the server words. Any error after the allocation
    // leaves *out set, and the two callers pass it to fail_reply.
    char type[32] = "";
    char grp[32] = "";
    if (int r = rc_gmint_chgrsctype(name, type, grp)) return r;
    std::vector<std::string> srvs;
    if (int r = servers(&srvs)) return r;
    // The reply is the fixed record followed directly by one 32-bit word per server, so three
    // servers add 12 bytes. The size depends on the list, which is why the servers are read first.
    if (int r = rcapi::alloc_reply(sizeof(MOX_RSC_COMMON) + 4 * srvs.size(), out, outsize))
        return r;
    auto* c = static_cast<MOX_RSC_COMMON*>(*out);
    rcapi::set_text(c->name, name);
    rcapi::set_text(c->type, type);
    std::string b = cfg_path("/root/resource/%s@%s", type, name);
    // The calls below pair a path with its target field and, as the last argument, the text to use
    // when the path is left out. A resource with no act/action therefore reports 1, and one with
    // no act/timeout reports 0.
    ValueList v;
    v.text(b + "/comment", c->comment, "");
    v.num(b + "/act/action", &c->actaction, "1");
    v.num(b + "/act/timeout", &c->actto, "0");
    v.num(b + "/act/retry", &c->actretry, "0");
    v.num(b + "/act/fo", &c->actfo, "1");
    v.num(b + "/deact/action", &c->deactaction, "0");
    v.num(b + "/deact/timeout", &c->deactto, "0");
    v.num(b + "/deact/retry", &c->deactretry, "0");
    // Title, icon and class belong to the resource type and not to the single resource, so they
    // are read from the type's node instead of from `b`.
    v.text(cfg_path("/root/%s/title", type), c->title, "");
    v.num(cfg_path("/root/%s/icon", type), &c->icon, "128");
    v.num(cfg_path("/root/%s/class", type), &c->class_, "9");
    v.num(b + "/paramnum", &c->paramnum, "0");
    v.num(b + "/exctrl", &c->ctlcmd, "0");
    v.num(b + "/act/preaction/use", &c->actscriptflag, "0");
    v.num(b + "/deact/preaction/use", &c->deactscriptflag, "0");
    // The fields must be taken as filled after this point only; the trace lines and anything else
    // that uses them have to stay below it.
    if (int r = v.read()) return r;
    // The daemon's own checks judge a broken dependency themselves, with their own message.
    if (int r = rcapi::rsc_depends(grp, name, c->depends); r != 0 && !core) return r;
    // Points just behind the record, at the space reserved by the `4 * srvs.size()` part of the
    // allocation.
    auto* words = reinterpret_cast<uint32_t*>(static_cast<char*>(*out) + sizeof(MOX_RSC_COMMON));
    // A resource has no server limit of its own here: its group's policy list decides. The lambda
    // runs only if the resource has a server section, which saves reading the policy for the
    // others.
    int r = server_words(
        b + "/server", srvs, words, [&](std::vector<std::string>* inside, bool* limited) {
            return optional_list(cfg_path("/root/group@%s/policy", grp), inside, limited);
        });
    if (r != 0) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] type: %s", c->type);
    tb->out("  [o] comment: %s", c->comment);
    tb->out("  [o] depends: %s", c->depends);
    tb->out("  [o] paramnum: %u", c->paramnum);
    trace_words(tb, words, srvs.size());
    return 0;
}

// Codes 48 and 68 share every field but the six of the extended record. The first wait,
// the suspend control and the priority are optional to the monitor daemon: left out, they
// read as the values it runs the monitor with (the priority falls back to the cluster's).
template <class T>
int mon_common(const char* name, void** out, int* outsize, TraceBlock* tb) {
    // Works like rsc_common, but for a record type chosen by the caller. T fixes both the size of
    // the reply and the place where the server words begin, so the two uses of sizeof(T) must
    // agree.
    char type[32] = "";
    if (int r = rc_gmint_chgmontype(name, type)) return r;
    std::vector<std::string> srvs;
    if (int r = servers(&srvs)) return r;
    if (int r = rcapi::alloc_reply(sizeof(T) + 4 * srvs.size(), out, outsize)) return r;
    auto* c = static_cast<T*>(*out);
    rcapi::set_text(c->name, name);
    rcapi::set_text(c->type, type);
    std::string b = cfg_path("/root/monitor/%s@%s", type, name);
    // The cluster-wide priority is read first because it serves as the default for the monitor's
    // own. A monitor with no value in a cluster set to 5 reports 5; if neither is set, it reports
    // 0. The buffer has to outlive `v`'s use of it.
    char priority[16] = "";
    if (rc_get_str("/root/cluster/monitors/proctrl/priority", priority, sizeof priority) != 0)
        std::strcpy(priority, "0");
    ValueList v;
    v.text(b + "/comment", c->comment, "");
    // Entries with nullptr name no default, unlike the comment above or the counters further down,
    // which carry their fallback text with them.
    v.text(b + "/target", c->target, nullptr);
    v.num(b + "/polling/timing", &c->timing, nullptr);
    v.num(b + "/polling/interval", &c->interval, nullptr);
    v.num(b + "/polling/timeout", &c->timeout, nullptr);
    v.num(b + "/polling/reconfirmation", &c->reconfirmation, nullptr);
    v.text(b + "/relation/type", c->reltype, nullptr);
    v.text(b + "/relation/name", c->relname, nullptr);
    v.num(b + "/emergency/action", &c->action, nullptr);
    v.num(b + "/emergency/threshold/restart", &c->retry, nullptr);
    v.num(b + "/emergency/threshold/fo", &c->threshold, nullptr);
    v.num(b + "/paramnum", &c->paramnum, "0");
    v.num(b + "/firstmonwait", &c->startmonwait, "0");
    v.text(cfg_path("/root/%s/title", type), c->title, "");
    v.num(cfg_path("/root/%s/icon", type), &c->icon, "6");
    v.num(cfg_path("/root/%s/class", type), &c->class_, "9");
    v.num(b + "/exctrl", &c->ctlcmd, "1");
    v.num(b + "/proctrl/priority", &c->nice, priority);
    v.num(b + "/emergency/preaction/use", &c->actscriptflag, "0");
    v.num(b + "/emergency/dumpcollect/use", &c->getdumpflag, "0");
    v.num(b + "/emergency/prefailover/migration", &c->actmigflag, "0");
    // Decided at compile time: for the plain record the block is discarded, so that type need not
    // have these six fields. Fields wanted in both replies belong above this test.
    if constexpr (std::is_same_v<T, MOX_MON_COMMON_EX>) {
        v.num(b + "/emergency/threshold/script", &c->scrptthreshold, "0");
        v.num(b + "/emergency/preaction/userestart", &c->rstscriptflag, "0");
        v.num(b + "/emergency/preaction/usefailover", &c->foscriptflag, "0");
        v.num(b + "/setsimu", &c->simuflag, "0");
        v.num(b + "/emergency/timeout/notreconfirmation/use", &c->tonoreconfirmationflag, "0");
        v.num(b + "/emergency/timeout/notrecovery/use", &c->tonorecoveryflag, "0");
    }
    if (int r = v.read()) return r;
    // A monitor related to groups but naming none is shown with a readable label instead of an
    // empty name. The test needs the values just read, so it must follow read().
    if (std::strcmp(c->reltype, "grp") == 0 && c->relname[0] == '\0')
        rcapi::set_text(c->relname, "[All Groups]");
    auto* words = reinterpret_cast<uint32_t*>(static_cast<char*>(*out) + sizeof(T));
    int r = server_words(b + "/server", srvs, words,
                         [&](std::vector<std::string>* inside, bool* limited) {
                             // Unlike a group's policy, this list holds entry keys, and the server
                             // name sits in the `name` value below each key. The keys therefore
                             // need a second lookup before they can be compared with server names.
                             std::vector<std::string> entries;
                             // If the list is absent, `limited` turns false, `entries` stays empty
                             // and the loop below does nothing, so no server gets the word 2.
                             if (int e = optional_list(b + "/polling/servers", &entries, limited))
                                 return e;
                             for (const std::string& k : entries) {
                                 char srv[256] = "";
                                 std::string p = b + "/polling/servers@" + k + "/name";
                                 // An entry whose name cannot be read fails the whole request.
                                 // Skipping it would report that server as outside the policy.
                                 if (int e = rc_get_str(p.c_str(), srv, sizeof srv); e != 0) {
                                     RCTR(1, "xmllib_get_value(%s) failed(%#x).", p.c_str(),
                                          static_cast<unsigned>(e));
                                     return RC_ERROR_XML;
                                 }
                                 inside->emplace_back(srv);
                             }
                             return 0;
                         });
    if (r != 0) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] type: %s", c->type);
    tb->out("  [o] target: %s", c->target);
    tb->out("  [o] reltype: %s", c->reltype);
    tb->out("  [o] relname: %s", c->relname);
    tb->out("  [o] paramnum: %u", c->paramnum);
    trace_words(tb, words, srvs.size());
    return 0;
}

template <class In>
int common_frame(const char* func, void* in, int insize, void** out, int* outsize,
                 int (*build)(const char* name, void** out, int* outsize, TraceBlock* tb)) {
    // The shared path of the record requests: check, trace, reload, build, and turn a failure into
    // an error reply. `build` is a plain function pointer, so the lambdas passed in cannot capture
    // anything.
    TraceBlock tb(__FILE__, func);
    auto req = rcapi::request_copy<In>(in, insize);
    // Checked before the first trace line, since that line already prints the name with %s.
    if (!rcapi::text_ok(req.name) || !rcapi::text_ok(req.type)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", req.name);
    // Runs before `build` so that all lookups of one request see the configuration as it stands
    // now.
    rcapi::reload_config();
    int ret = build(req.name, out, outsize, &tb);
    // `build` can fail after it has allocated the reply, so the error goes through fail_reply
    // together with the out parameters.
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

// The trace lines of a value chain; values of password parameters are masked.
void trace_chain(TraceBlock* tb, const std::string& top, const char* data, int size) {
    // `at` is the start of the current record, counted from the beginning of the chain. The loop
    // goes on while a whole MOX_VALUE header still fits in the remaining bytes.
    int at = 0;
    for (int i = 0; size - at >= static_cast<int>(sizeof(MOX_VALUE)); ++i) {
        MOX_VALUE v;
        // The header is copied out because a record may start at an offset that does not suit the
        // struct's alignment.
        std::memcpy(&v, data + at, sizeof v);
        const char* d = data + at + sizeof v;
        // Offset 0 marks the last record, whose data then runs to the end of the reply. Otherwise
        // the data ends where the next record starts.
        int end = v.offset != 0 ? v.offset : size;
        // The configuration numbers parameters from 1, so vals[0] belongs to param1. If the path
        // cannot be read it stays empty, and the name alone decides about masking.
        char path[1024] = "";
        rc_get_str(cfg_path("%s/param%s/path", top, std::to_string(i + 1)).c_str(), path,
                   sizeof path);
        bool hide = rcapi::secret_path(path) || rcapi::secret_path(v.name);
        tb->out("  [o] vals[%d].name: %s", i, v.name);
        tb->out("  [o] vals[%d].display: %u", i, v.display);
        tb->out("  [o] vals[%d].offset: %d", i, v.offset);
        tb->out("  [o] vals[%d].paramsize: %d", i, v.paramsize);
        tb->out("  [o] vals[%d].srvsep: %d", i, v.srvsep);
        tb->out("  [o] vals[%d].type: %u", i, v.type);
        // Bytes of data behind the header. With a record at 200 and the next at 300, that is 100
        // less the header size.
        const int room = end - at - static_cast<int>(sizeof v);
        if (hide) {
            tb->out("  [o] vals[%d].data: ********", i);
        } else if (v.type == MOX_VALUE_TYPE_INT || v.type == MOX_VALUE_TYPE_ONOFF) {
            int32_t n = 0;
            // A number with fewer than four bytes of room is shown as 0 rather than read from the
            // next record.
            if (room >= 4) std::memcpy(&n, d, 4);
            tb->out("  [o] vals[%d].data: %d", i, n);
        } else if (v.type == MOX_VALUE_TYPE_MULTI) {
            // The data is `num` slots of `paramsize` bytes, each printed up to its own terminator
            // or slot end. With a paramsize of 32 and a room of 80, slots 0 and 1 fit (64 bytes)
            // and slot 2 would need 96, so the loop stops there.
            for (int k = 0; k < v.num && v.paramsize > 0 && (k + 1) * v.paramsize <= room; ++k)
                tb->out("  [o] vals[%d].data[%d]: %.*s", i, k,
                        static_cast<int>(strnlen(d + k * v.paramsize, v.paramsize)),
                        d + k * v.paramsize);
        } else {
            // Room can come out negative when the next offset lies inside this header; it is
            // raised to 0 and an empty text is printed.
            tb->out("  [o] vals[%d].data: %.*s", i,
                    static_cast<int>(strnlen(d, static_cast<size_t>(std::max(room, 0)))), d);
        }
        // Ends at the last record, whose offset is 0, and also at an offset that does not lead
        // forward. `at` thus grows with each pass and the walk cannot circle.
        if (v.offset <= at) break;
        at = v.offset;
    }
}

// Codes 47 and 49: the value chain of one object, for one server or none in particular.
int values_request(const char* func, bool resource, const char* name, const char* type,
                   const char* grpname, const char* srvname, void** out, int* outsize) {
    TraceBlock tb(__FILE__, func);
    tb.in("  [i] name: %s", name);
    tb.in("  [i] type: %s", type);
    if (grpname != nullptr) tb.in("  [i] grpname: %s", grpname);
    tb.in("  [i] srvname: %s", srvname);
    rcapi::reload_config();
    char t[32] = "";
    // The type used from here on is the configured one; the type in the request is traced but does
    // not take part in the lookup.
    int ret = resource ? rc_gmint_chgrsctype(name, t, nullptr) : rc_gmint_chgmontype(name, t);
    if (ret != 0) return tb.done(ret);
    if (srvname[0] != '\0') {
        // The lookup only proves that the server is configured. Its type is not used further.
        char srvtype[32] = "";
        if ((ret = rc_gmint_chgsrvtype(srvname, srvtype)) != 0) return tb.done(ret);
    }
    std::string top = cfg_path(resource ? "/root/resource/%s@%s" : "/root/monitor/%s@%s", t, name);
    // An empty server name is passed on as nullptr, the form that stands for no particular server.
    if ((ret = rc_gmint_getmoxvals(top.c_str(), srvname[0] != '\0' ? srvname : nullptr, out,
                                   outsize)) != 0)
        return tb.done(rcapi::fail_reply(ret, out, outsize));
    // For this monitor type the first value is overwritten with the pid obtained at run time. This
    // comes before trace_chain, so the trace shows the same number as the reply.
    if (!resource && std::strcmp(t, "pidw") == 0) {
        void* pidw = nullptr;
        int psize = 0;
        // The length counts the terminating zero, as the +1 shows.
        ret = rc_api_get_pidw_info(const_cast<char*>(name), static_cast<int>(std::strlen(name)) + 1,
                                   &pidw, &psize);
        if (ret != 0) return tb.done(rcapi::fail_reply(ret, out, outsize));
        // The pid goes right behind the first header, so the reply must hold that header and four
        // more bytes. A shorter reply is left as it is.
        if (*outsize >= static_cast<int>(sizeof(MOX_VALUE)) + 4)
            std::memcpy(static_cast<char*>(*out) + sizeof(MOX_VALUE),
                        &static_cast<MOX_PIDW_INFO*>(pidw)->pid, 4);
        std::free(pidw);
    }
    trace_chain(&tb, top, static_cast<const char*>(*out), *outsize);
    return tb.done(0);
}

// The address cut at its first "/" and "%": no prefix length, no zone.
void bare_address(char (&a)[46]) {
    // strcspn returns the full length when neither character occurs, so the write then lands on
    // the existing terminator and changes nothing. "abc/24" is cut at index 3.
    a[std::strcspn(a, "/%")] = '\0';
}

int mgip(MOX_MGIP_INFO* m) {
    // Two sources are tried in order: the first group of type "cluster", through its first
    // resource, and, when there is no such group, the first public device of the local server.
    std::vector<std::string> groups;
    int e = rc_enum_names("/root/group", &groups);
    // Having no groups at all (code 4) is not an error here; the search goes on with the local
    // server's devices.
    if (e != 0 && e != 4) return e == RC_ERROR_ALLOC ? e : RC_ERROR_XML;
    std::string cluster;
    for (const std::string& g : groups) {
        char type[32] = "";
        // A group whose type cannot be read is passed over like one of another type.
        if (rc_get_str(cfg_path("/root/group@%s/type", g).c_str(), type, sizeof type) == 0 &&
            std::strcmp(type, "cluster") == 0) {
            cluster = g;
            break;
        }
    }
    if (!cluster.empty()) {
        std::vector<std::string> rscs;
        std::string p = cfg_path("/root/group@%s/resource", cluster);
        // Once a cluster group is found there is no falling back to the devices: a missing or
        // empty resource list is an error.
        if (int r = rc_enum_names(p.c_str(), &rscs); r != 0 || rscs.empty()) {
            if (r == 0) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", p.c_str(), 4u);
            return RC_ERROR_XML;
        }
        const std::string& first = rscs[0];
        // Only the first resource is considered, and it must be of one of these two types. A later
        // address resource does not help.
        if (first.rfind("fip@", 0) != 0 && first.rfind("vip@", 0) != 0) {
            RCTR(1, "invalid resource type.");
            return RC_ERROR_NOTCORRESPONDING;
        }
        // The entry has the form type@name with a three-letter type, so position 4 is where the
        // name starts. The prefix test above guarantees that both substr calls are in range.
        std::string ip =
            cfg_path("/root/resource/%s@%s/parameters/ip", first.substr(0, 3), first.substr(4));
        if (int r = rc_get_str(ip.c_str(), m->mgipaddr, sizeof m->mgipaddr); r != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", ip.c_str(), static_cast<unsigned>(r));
            return RC_ERROR_XML;
        }
        rcapi::set_text(m->subnetmask, "255.255.255.255");
        bare_address(m->mgipaddr);
        return 0;
    }
    std::vector<std::string> devs;
    std::string p = cfg_path("/root/server@%s/device", rc_localsrvname);
    if (int r = rc_enum_names(p.c_str(), &devs); r != 0 || devs.empty()) {
        if (r == 0) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", p.c_str(), 4u);
        return RC_ERROR_XML;
    }
    for (const std::string& d : devs) {
        char type[256] = "";
        std::string tp = cfg_path("/root/server@%s/device@%s/type", rc_localsrvname, d);
        // Devices are examined in list order, and an unreadable type fails the request even if a
        // public device would follow.
        if (int r = rc_get_str(tp.c_str(), type, sizeof type); r != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", tp.c_str(), static_cast<unsigned>(r));
            return RC_ERROR_XML;
        }
        if (strcasecmp(type, "public") != 0) continue;
        std::string ip = cfg_path("/root/server@%s/device@%s/info", rc_localsrvname, d);
        // A public device without a readable address still ends the search with success, giving an
        // empty address and the fixed mask.
        if (rc_get_str(ip.c_str(), m->mgipaddr, sizeof m->mgipaddr) != 0) m->mgipaddr[0] = '\0';
        rcapi::set_text(m->subnetmask, "255.255.255.255");
        bare_address(m->mgipaddr);
        return 0;
    }
    // With no public device the call succeeds and leaves both texts as they were in the allocated
    // reply.
    return 0;
}

}  // namespace

// Passes false for `core`, so a dependency that cannot be resolved fails the request.
int rc_api_get_rsccom(void* in, int insize, void** out, int* outsize) {
    return common_frame<RscComIn>(__func__, in, insize, out, outsize,
                                  [](const char* name, void** o, int* os, TraceBlock* tb) {
                                      return rsc_common(name, false, o, os, tb);
                                  });
}

// Entry for callers inside the daemon: it takes a bare name instead of a request record and does
// not call reload_config itself. Passing true lets the record be built even if rsc_depends reports
// an error.
int rc_api_get_rsccom_core(const char* name, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    tb.in("  [i] name: %s", name);
    *out = nullptr;
    *outsize = 0;
    int ret = rsc_common(name, true, out, outsize, &tb);
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

int rc_api_get_moncom(void* in, int insize, void** out, int* outsize) {
    return common_frame<MonComIn>(__func__, in, insize, out, outsize,
                                  [](const char* name, void** o, int* os, TraceBlock* tb) {
                                      return mon_common<MOX_MON_COMMON>(name, o, os, tb);
                                  });
}

// Takes the same request as rc_api_get_moncom; the template argument alone adds the extended
// fields to the reply.
int rc_api_get_moncom_ex(void* in, int insize, void** out, int* outsize) {
    return common_frame<MonComIn>(__func__, in, insize, out, outsize,
                                  [](const char* name, void** o, int* os, TraceBlock* tb) {
                                      return mon_common<MOX_MON_COMMON_EX>(name, o, os, tb);
                                  });
}

int rc_api_get_rscvals(void* in, int insize, void** out, int* outsize) {
    auto req = rcapi::request_copy<RscValsIn>(in, insize);
    // All texts are checked here because values_request receives them as plain C strings and
    // traces them at once.
    if (!rcapi::text_ok(req.name) || !rcapi::text_ok(req.type) || !rcapi::text_ok(req.grpname) ||
        !rcapi::text_ok(req.srvname))
        return TraceBlock(__FILE__, __func__).done(RC_ERROR_PARAM);
    return values_request(__func__, true, req.name, req.type, req.grpname, req.srvname, out,
                          outsize);
}

int rc_api_get_monvals(void* in, int insize, void** out, int* outsize) {
    auto req = rcapi::request_copy<MonValsIn>(in, insize);
    if (!rcapi::text_ok(req.name) || !rcapi::text_ok(req.type) || !rcapi::text_ok(req.srvname))
        return TraceBlock(__FILE__, __func__).done(RC_ERROR_PARAM);
    return values_request(__func__, false, req.name, req.type, nullptr, req.srvname, out, outsize);
}

// Takes no input. The size field is set before mgip runs, which fills in just the two texts.
int rc_api_get_mgipinfo(void*, int, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    rcapi::reload_config();
    int ret = rcapi::alloc_reply(sizeof(MOX_MGIP_INFO), out, outsize);
    if (ret != 0) return tb.done(ret);
    auto* m = static_cast<MOX_MGIP_INFO*>(*out);
    m->size = sizeof(MOX_MGIP_INFO);
    if ((ret = mgip(m)) != 0) return tb.done(rcapi::fail_reply(ret, out, outsize));
    tb.out("  [o] mgipaddr: %s", m->mgipaddr);
    tb.out("  [o] subnetmask: %s", m->subnetmask);
    return tb.done(0);
}
