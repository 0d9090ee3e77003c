// The start-up check of the configuration and the daemon's settings: a summary of the
// installation, servers, groups and resources in the trace logs, refusal of inconsistent
// servers, groups or resources, and every tunable setting with its default and bounds,
// read from one table per summary line and published as one copy.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "cs_conf.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"

namespace {

using moxxml::at;
using moxxml::Type;
using S = RcSettings;

// In the order they were always read, each group followed by its summary line. A row
// without a range is taken as read; fo_timeout and the health-check interval are raised
// under their own lines, a negative health-check retry silently.
// clang-format off
constexpr moxxml::Setting<S> kHalt[] = {
    {"/root/reg/rc/halt/count", Type::integer, 0, INT_MIN, INT_MAX, false, at<&S::halt_max>},
    {"/root/reg/rc/halt/file", Type::text, "", INT_MIN, INT_MAX, false, at<&S::halt_fname>},
    {"/root/reg/rc/halt/lock", Type::integer, 1, INT_MIN, INT_MAX, false, at<&S::halt_lock>},
    {"/root/reg/rc/halt/reset", Type::integer, 0, INT_MIN, INT_MAX, false, at<&S::halt_rest>},
    {"/root/cluster/rsctimeout/rsctoaction", Type::integer, 2, INT_MIN, INT_MAX, false,
     at<&S::rscto_opt>},
};
// Row numbers of kHalt, used by read_settings to index its unread flags with the row a failure
// reports. The order must follow the table exactly, and halt_rows, now 5, is the size of that flag
// array. A row added to the table without an enumerator in the same place would put the "unknown"
// line on the wrong setting.
enum HaltRow { row_count, row_file, row_lock, row_reset, row_rscto, halt_rows };

// Paths below the installation; cut of spaces and prefixed after the read.
constexpr moxxml::Setting<S> kElogPaths[] = {
    {"/root/rc/elog/path", Type::text, "bin/moxelog.sh", INT_MIN, INT_MAX, false,
     at<&S::elog_path>},
    {"/root/rc/elog/arcpath", Type::text, "log", INT_MIN, INT_MAX, false, at<&S::elog_arcpath>},
};
constexpr moxxml::Setting<S> kElog[] = {
    {"/root/rc/elog/rotate", Type::integer, 5, INT_MIN, INT_MAX, false, at<&S::elog_rotate>},
    {"/root/rc/elog/pattern", Type::integer, 1, INT_MIN, INT_MAX, false, at<&S::elog_pattern>},
    {"/root/rc/elog/reset", Type::integer, 1800, INT_MIN, INT_MAX, false, at<&S::elog_reset>},
};
// The interval is in milliseconds, and both values reach the utilities through configure_utilities
// rather than through the published copy alone.
constexpr moxxml::Setting<S> kNomem[] = {
    {"/root/rc/nomem/interval", Type::integer, 1000, INT_MIN, INT_MAX, false,
     at<&S::nomem_interval>},
    {"/root/rc/nomem/retry", Type::integer, 10, INT_MIN, INT_MAX, false, at<&S::nomem_retry>},
};
// Only the failover time-out has a lower bound here: a configured 10 is below 30, so 30 is used
// and the line reads "invalid rc_fo_timeout(10) -> use 30". The summary line for this table leaves
// the time-out out, so that correction is its only trace.
constexpr moxxml::Setting<S> kChecks[] = {
    {"/root/rc/checkgroup/activeonly", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::chkgrp_actonly>},
    {"/root/rc/failover/timeout", Type::integer, 30, 30, INT_MAX, false,
     at<&S::fo_timeout>, {30, "invalid rc_fo_timeout(%d) -> use %d"}},
    {"/root/rc/skip/errchk", Type::integer, 0, INT_MIN, INT_MAX, false, at<&S::skip_errchk>},
};
// Raised to the least size the threads accept, or 0 when negative: checked after.
constexpr moxxml::Setting<S> kStack[] = {
    {"/root/rc/thread/stacksize", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::thread_stacksz>},
};
constexpr moxxml::Setting<S> kWait[] = {
    {"/root/rc/wait/waitpid/short", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&S::waitpid_short>},
};
// The daemon's release compares this value with exactly 1 before an emergency stop may change the
// exit code, so another nonzero value does not switch that on.
constexpr moxxml::Setting<S> kEm[] = {
    {"/root/rc/em/use", Type::integer, 0, INT_MIN, INT_MAX, false, at<&S::em_use>},
};
constexpr moxxml::Setting<S> kInterval[] = {
    {"/root/rc/interval/rscact", Type::integer, 5, INT_MIN, INT_MAX, false,
     at<&S::interval_rscact>},
    {"/root/rc/interval/rscdeact", Type::integer, 5, INT_MIN, INT_MAX, false,
     at<&S::interval_rscdeact>},
};
constexpr moxxml::Setting<S> kMoninst[] = {
    {"/root/rc/moninst/timeout", Type::integer, 600, INT_MIN, INT_MAX, false,
     at<&S::moninst_timeout>},
    {"/root/rc/moninst/srvendto", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::moninst_srvendto>},
};
constexpr moxxml::Setting<S> kNorecovery[] = {
    {"/root/rc/errordetect/rscact/norecovery", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::norecovery_rscact>},
    {"/root/rc/errordetect/rscdeact/norecovery", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::norecovery_rscdeact>},
};
constexpr moxxml::Setting<S> kCheckAnm[] = {
    {"/root/rc/restart/group/checkanm", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&S::chkanm_grprestart>},
    {"/root/rc/restart/resource/checkanm", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&S::chkanm_rscrestart>},
};
// The heartbeat row is the only one in these tables flagged true, and this table's read is the
// only one whose result read_settings tests: a false result ends the whole check. The heartbeat
// value is in milliseconds while the API value is in seconds, 86400 being one day.
constexpr moxxml::Setting<S> kTimeouts[] = {
    {"/root/cluster/heartbeat/timeout", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&S::hb_timeout>},
    {"/root/cluster/api/internal/timeout/rc", Type::integer, 86400, INT_MIN, INT_MAX, false,
     at<&S::api_timeout>},
};
// Nonzero makes main install the SIGTERM handler that logs the sender. Main looks at it right
// after the configuration check, so the settings must be published by then.
constexpr moxxml::Setting<S> kSignal[] = {
    {"/root/cluster/signal/source/rc", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&S::signal_source>},
};
// The interval is in seconds; the main loop multiplies it by the tick rate, so 60 at 100 ticks a
// second means a stamp every 6000 ticks. The bound of 1 keeps that product from being zero or
// negative: a configured 0 becomes 60. A retry of -1 becomes 10 without a line.
constexpr moxxml::Setting<S> kHealthCheck[] = {
    {"/root/cluster/healthcheck/use", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&S::hchkuse>},
    {"/root/cluster/healthcheck/interval", Type::integer, 60, 1, INT_MAX, false,
     at<&S::hchkintv>, {60, "rc_hchkintv : invalid(%d) -> use:%d"}},
    {"/root/cluster/healthcheck/retry", Type::integer, 10, 0, INT_MAX, false,
     at<&S::hchkretry>},
};
// clang-format on

// Every value unread is named at level 1; a correction has its own line at its level, and a
// value out of range without one takes its default unsaid.
template <int CorrectionLevel = 1>
void report(const moxxml::Failure& f) {
    // Tested first because a corrected value is also out of range; with the two tests exchanged,
    // the correction lines would never appear.
    if (f.message != nullptr) {
        RCTR(CorrectionLevel, "%s", moxxml::correction_line(f).c_str());
        return;
    }
    if (f.kind == moxxml::Failure::Kind::out_of_range) return;
    RCTR(1, "xmllib_get_value(%s) failed(ret:%d)", f.path.c_str(), f.code);
}

// Holds the one published copy, created on first use and filled with the built-in defaults. This
// lets rc_settings() be dereferenced before any configuration has been read, which happens when
// start-up ends early and release() looks at em_use.
moxxml::Snapshot<RcSettings>& published() {
    static moxxml::Snapshot<RcSettings> settings;
    static std::once_flag defaults;
    // The defaults go in once only; a repeat on a later call would overwrite the settings that
    // rc_check_xml published.
    std::call_once(defaults, [] { settings.publish(RcSettings{}); });
    return settings;
}

// Owns a buffer that an rc_api_ call hands out through its pointer and size arguments, and frees
// it on each way out of the scope. Use a new object for each call, since a second call into the
// same one would lose the first buffer, and do not copy it, since both copies would free the same
// memory.
template <typename T>
struct Reply {
    void* data = nullptr;
    int size = 0;
    ~Reply() { std::free(data); }
    // Only a cast: the size is not compared with T, so call it after the request has succeeded.
    const T* get() const { return static_cast<const T*>(data); }
};

// Unpacks an enumeration reply: a 4-byte count followed by that many MOX_NAME records. An absent
// reply, or one shorter than the count field, gives an empty list.
std::vector<std::string> names_of(const Reply<uint8_t>& r) {
    std::vector<std::string> out;
    if (r.data == nullptr || r.size < 4) return out;
    uint32_t num = 0;
    std::memcpy(&num, r.data, 4);
    const auto* names = reinterpret_cast<const MOX_NAME*>(static_cast<uint8_t*>(r.data) + 4);
    // Bounded by the count and by the bytes received. If the count says 3 but the reply holds 4
    // bytes plus two records, the third record would end past the size, and two names come back.
    for (uint32_t i = 0; i < num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(r.size);
         ++i)
        out.emplace_back(names[i].name, strnlen(names[i].name, sizeof names[i].name));
    return out;
}

// Two floating addresses of one address would both come up when their groups start on two
// servers at the same moment: each agent's look for a host answering there comes before
// the other has added it. The configuration that asks for it is refused instead.
bool floating_addresses_unique() {
    // One shared address is enough to refuse the configuration, so a single address is reported
    // with two of its holders.
    const std::optional<cs::SharedAddress> shared = cs::shared_floating_address();
    if (!shared) return true;
    RCTR(1, "fip address dup(%s: %s, %s).", shared->address.c_str(), shared->first.c_str(),
         shared->second.c_str());
    return false;
}

// Translates a sparse code into its display word; null means the code is not in the table, which
// callers use as their validity test. The words are string literals, so the returned pointer
// outlives the temporary table.
const char* word(int v, std::initializer_list<std::pair<int, const char*>> table) {
    for (const auto& [k, w] : table)
        if (k == v) return w;
    return nullptr;
}

// The code is the index, and null marks a code to refuse: 6, 7 and everything from 16 up. A
// negative number converted to unsigned is huge and is refused too. From 8 to 15 the numbers agree
// with the shutdown modes in rc_end.cpp, but below that they do not: stop is 3 here and mode 1
// there, reboot is 5 here and mode 3 there.
const char* action_word(unsigned v) {
    static const char* const words[] = {
        "ignore", "giveup",  "stopgroup", "stop",     "halt",   "reboot",   nullptr,  nullptr,
        "sysrq",  "kareset", "kapanic",   "bmcreset", "bmcoff", "bmccycle", "bmcnmi", "iofencing"};
    return v < 16 ? words[v] : nullptr;
}

// Logs the installation's facts and fills the version and node fields of g_envblk_ex on the way.
// Only a missing installation path or cluster name is fatal; the rest is logged as unknown. The
// caller's buffer must hold 1024 bytes, and its trimmed path is needed later by read_settings.
int check_install(char* instpath) {
    std::ifstream version("/proc/version");
    std::string line;
    if (version && std::getline(version, line)) {
        char buf[256];
        cs::copy_field(buf, line.c_str());
        rc_cutspace(buf);
        RCTR(4, "%s", buf);
    } else {
        RCTR(4, "os is unknown");
    }
    int ret = rc_get_str("/root/all/path", instpath, 1024);
    if (ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/all/path", static_cast<unsigned>(ret));
        return -1;
    }
    rc_cutspace(instpath);
    struct stat st {};
    std::string self = std::string(instpath) + "/bin/moxrc";
    if (stat(self.c_str(), &st) == 0) {
        char when[64] = "";
        ctime_r(&st.st_mtime, when);
        // ctime_r ends its text with a newline, which would break the log line in two.
        if (char* nl = std::strchr(when, '\n'); nl != nullptr) *nl = '\0';
        RCTR(4, "modtime  : %s", when);
    } else {
        RCTR(4, "modtime  : unknown");
    }
    char buf[256] = "";
    if (rc_get_str("/root/all/product", buf, sizeof buf) == 0)
        RCTR(4, "product  : %s", buf);
    else
        RCTR(4, "product  : unknown");
    if (rc_get_str("/root/all/edition", buf, sizeof buf) == 0)
        RCTR(8, "edition  : %s", buf);
    else
        RCTR(8, "edition  : unknown");
    if (rc_get_str("/root/all/version", buf, sizeof buf) == 0) {
        RCTR(4, "version  : %s", buf);
        // Only shown to agents and scripts: a version longer than its field is cut to it.
        cs::copy_field(g_envblk_ex.moxverfl, std::string_view(buf));
        // The major version is the part before the first dot, so "4.2.1" gives "4". Without a dot
        // the major field is left as it was, which is zeroed by main at start-up.
        if (const char* dot = std::strchr(g_envblk_ex.moxverfl, '.'); dot != nullptr)
            std::snprintf(g_envblk_ex.moxvermj, sizeof g_envblk_ex.moxvermj, "%.*s",
                          static_cast<int>(dot - g_envblk_ex.moxverfl), g_envblk_ex.moxverfl);
    } else {
        RCTR(4, "version  : unknown");
    }
    int maxnode = 0;
    if (rc_get_int("/root/all/num/server", &maxnode) == 0) {
        g_envblk_ex.maxnode = maxnode;
    } else {
        // Later readers still need a node limit, so 32 stands in when the configuration gives
        // none.
        g_envblk_ex.maxnode = 32;
        RCTR(8, "max node : unknown");
    }
    char clname[32] = "";
    if ((ret = rc_get_str("/root/cluster/name", clname, sizeof clname)) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/name",
             static_cast<unsigned>(ret));
        return -1;
    }
    RCTR(4, "clname   : %s", clname);
    return 0;
}

// Requires distinct server names and this host among them. The comparison is exact and uses
// rc_localsrvname, which main sets from the short host name before the check. An empty list
// therefore fails as well, with the local server not found.
int check_servers() {
    Reply<uint8_t> r;
    if (int ret = rc_api_enum_srv(nullptr, 0, &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_enum_srv() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    std::set<std::string> seen;
    bool local = false;
    for (const std::string& s : names_of(r)) {
        if (!seen.insert(s).second) {
            RCTR(1, "server name dup(%s).", s.c_str());
            return -1;
        }
        if (s == rc_localsrvname) {
            local = true;
            RCTR(4, "servers  : %s *", s.c_str());
        } else {
            RCTR(4, "servers  : %s", s.c_str());
        }
    }
    if (!local) {
        RCTR(1, "local server name is not found. (%s)", rc_localsrvname);
        return -1;
    }
    return 0;
}

// Checks one resource against the members of its own group and returns -1 at the first
// inconsistency, which ends the check of the whole configuration.
int check_resource(const std::string& grp, const std::string& rsc,
                   const std::vector<std::string>& members) {
    RCTR_EX(4, "resources: %s", rsc.c_str());
    Reply<MOX_RSC_COMMON> r;
    if (int ret = rc_api_get_rsccom_core(rsc.c_str(), &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_get_rsccom(%s) failed(%#x).", rsc.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    const MOX_RSC_COMMON* c = r.get();
    if (c->actfo < 0) {
        RCTR(1, "actfo invalid(%d).", c->actfo);
        return -1;
    }
    const char* act = action_word(c->actaction);
    if (act == nullptr) {
        RCTR(1, "actaction invalid(%d).", static_cast<int>(c->actaction));
        return -1;
    }
    // Codes 2 and 3, stopgroup and stop, are valid after a failed activation but refused for
    // deactivation, although action_word knows both.
    const char* deact =
        c->deactaction == 2 || c->deactaction == 3 ? nullptr : action_word(c->deactaction);
    if (deact == nullptr) {
        RCTR(1, "deactaction is invalid(%d).", static_cast<int>(c->deactaction));
        return -1;
    }
    RCTR_EX(4, "resources:  type     : %s",
            std::string(c->type, strnlen(c->type, sizeof c->type)).c_str());
    RCTR_EX(4, "resources:  recovery : %d & %d -> %d -> %s & %s", static_cast<int>(c->actretry),
            static_cast<int>(c->deactretry), c->actfo, act, deact);
    RCTR_EX(4, "resources:  preact   : %d & %d", c->actscriptflag, c->deactscriptflag);
    // Both lists come back as allocated blocks, so the depended list must be freed too although
    // nothing here reads it.
    char* depend = nullptr;
    char* depended = nullptr;
    if (int ret = rc_api_get_rsc_dependency(grp.c_str(), rsc.c_str(), &depend, &depended);
        ret != 0) {
        RCTR(1, "rc_api_get_rsc_dependency(%s) failed(%#x).", rsc.c_str(),
             static_cast<unsigned>(ret));
        return -1;
    }
    int result = 0;
    // Each name must be another member of the same group: a resource that depends on itself, or on
    // one in a different group, is refused. A bad name ends the loop through result instead of
    // returning at once, so that both lists are freed first.
    for (char* d = blkstrhead(depend); d != nullptr && result == 0; d = blkstrnext(d))
        if (rsc == d || std::find(members.begin(), members.end(), d) == members.end()) {
            RCTR(1, "depends is invalid(%s).", d);
            result = -1;
        }
    std::free(depend);
    std::free(depended);
    if (result != 0) return result;
    std::string text(c->depends, strnlen(c->depends, sizeof c->depends));
    RCTR_EX(4, "resources:  depends  : %s", text.empty() ? "-" : text.c_str());
    return 0;
}

// Validates every coded field before logging the details, so a refused group shows its name and
// the reason but no half-finished summary. The group's resources are checked last, against the
// list of the group's own members.
int check_group(const std::string& grp) {
    RCTR_EX(4, "groups   : %s", grp.c_str());
    Reply<MOX_GRP_INFO> r;
    // The length includes the terminating zero, hence the added 1. The cast is there because the
    // request takes a non-const pointer.
    if (int ret = rc_api_get_grp_info(const_cast<char*>(grp.c_str()),
                                      static_cast<int>(grp.size()) + 1, &r.data, &r.size);
        ret != 0) {
        RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", grp.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    const MOX_GRP_INFO* g = r.get();
    std::string type(g->type, strnlen(g->type, sizeof g->type));
    if (type != "failover" && type != "cluster" && type != "virtualmachine") {
        RCTR(1, "type invalid(%s).", type.c_str());
        return -1;
    }
    const char* start = word(static_cast<int>(g->start), {{0, "manual"}, {1, "auto"}});
    if (start == nullptr) {
        RCTR(1, "start invalid(%d).", static_cast<int>(g->start));
        return -1;
    }
    // The one field here with a tolerated bad value: it costs a warning and is shown as
    // "manual(invalid)", while the other codes refuse the group.
    const char* fstart = word(static_cast<int>(g->forcestart), {{0, "manual"}, {1, "auto"}});
    if (fstart == nullptr) {
        RCTR(2, "forcestart invalid(%d). ignore", static_cast<int>(g->forcestart));
        fstart = "manual(invalid)";
    }
    const char* fo = word(
        static_cast<int>(g->failover),
        {{0, "manual"}, {1, "auto"}, {100, "autonomic"}, {200, "site"}, {201, "site (manual)"}});
    if (fo == nullptr) {
        RCTR(1, "failover invalid(%d).", static_cast<int>(g->failover));
        return -1;
    }
    const char* fb = word(static_cast<int>(g->failback), {{0, "manual"}, {1, "auto"}});
    if (fb == nullptr) {
        RCTR(1, "failback invalid(%d).", static_cast<int>(g->failback));
        return -1;
    }
    const char* ex = word(static_cast<int>(g->exclusive), {{0, "off"}, {1, "normal"}, {2, "high"}});
    if (ex == nullptr) {
        RCTR(1, "exclusive invalid(%d).", static_cast<int>(g->exclusive));
        return -1;
    }
    RCTR_EX(4, "groups   :  type     : %s", type.c_str());
    RCTR_EX(4, "groups   :  start    : %s", start);
    RCTR_EX(4, "groups   :  fstart   : %s", fstart);
    RCTR_EX(4, "groups   :  failover : %s", fo);
    RCTR_EX(4, "groups   :  failback : %s", fb);
    RCTR_EX(4, "groups   :  exclusive: %s", ex);
    // The reply carries the server policy behind the fixed structure as 4-byte ids, so its length
    // gives the count: 12 extra bytes mean three entries.
    size_t npol = (static_cast<size_t>(r.size) - sizeof(MOX_GRP_INFO)) / 4;
    for (size_t i = 0; i < npol; ++i) {
        int32_t id = 0;
        std::memcpy(&id, static_cast<uint8_t*>(r.data) + sizeof(MOX_GRP_INFO) + 4 * i, 4);
        // A negative entry is skipped without ending the list, and the printed index stays the
        // slot number: ids 0, -1, 2 are logged as policy[0] and policy[2].
        if (id < 0) continue;
        char name[256] = "";
        // An id that cannot be turned into a server name makes the whole configuration invalid.
        if (rc_gmint_chgsrvname(id, name) != 0) return -1;
        RCTR_EX(4, "groups   :  policy[%d]: %s", static_cast<int>(i), name);
    }
    RC_DAT_ENUM_RSC_IN in{};
    cs::copy_field(in.grpname, grp.c_str());
    Reply<uint8_t> rl;
    if (int ret = rc_api_enum_rsc(&in, sizeof in, &rl.data, &rl.size); ret != 0) {
        RCTR(1, "rc_api_enum_rsc(%s) failed(%#x).", grp.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    // The complete list is gathered before the first resource is checked, because a resource may
    // depend on one that comes later in it.
    std::vector<std::string> members = names_of(rl);
    for (const std::string& rsc : members)
        if (check_resource(grp, rsc, members) != 0) return -1;
    return 0;
}

// Checks each group with its resources, then what only shows across groups: repeated group names,
// repeated resource names and shared floating addresses. The first error ends the check.
int check_groups() {
    char type[32] = "";
    Reply<uint8_t> r;
    if (int ret = rc_api_enum_grp(type, sizeof type, &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    std::vector<std::string> groups = names_of(r);
    for (const std::string& g : groups)
        if (check_group(g) != 0) return -1;
    std::set<std::string> seen;
    for (const std::string& g : groups)
        if (!seen.insert(g).second) {
            RCTR(1, "group name dup(%s).", g.c_str());
            return -1;
        }
    // Unlike the request in check_group, this one sets no group name; the names in its reply must
    // all differ.
    RC_DAT_ENUM_RSC_IN in{};
    Reply<uint8_t> all;
    if (int ret = rc_api_enum_rsc(&in, sizeof in, &all.data, &all.size); ret != 0) {
        RCTR(1, "rc_api_enum_rsc() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    // The set still holds the group names. Without clearing it, a resource named like a group
    // would be reported as a duplicate resource.
    seen.clear();
    for (const std::string& rsc : names_of(all))
        if (!seen.insert(rsc).second) {
            RCTR(1, "resource name dup(%s).", rsc.c_str());
            return -1;
        }
    if (!floating_addresses_unique()) return -1;
    // Monitors and network-partition entries are only asked for: their replies are not examined,
    // and a failure gives a warning without stopping the start.
    Reply<uint8_t> mon;
    if (int ret = rc_api_enum_mon(type, sizeof type, &mon.data, &mon.size); ret != 0)
        RCTR(2, "rc_api_enum_mon() failed(ret:%d). ignore.", ret);
    Reply<uint8_t> np;
    if (int ret = rc_api_enum_np(type, sizeof type, &np.data, &np.size); ret != 0)
        RCTR(2, "rc_api_enum_np() failed(ret:%d). ignore.", ret);
    return 0;
}

// A failed row of the halt table is told by its own line after the read, in row order.
int read_settings(const char* instpath, RcSettings& s) {
    // One flag per row of kHalt. The callback only marks the row, so that each setting's "unknown"
    // text can be printed at its own place in the summary below.
    bool unread[halt_rows] = {};
    moxxml::read(kHalt, s, [&](const moxxml::Failure& f) { unread[f.row] = true; });
    if (!unread[row_count]) {
        RCTR(4, "halt max   : %d", s.halt_max);
    } else {
        RCTR(4, "halt max   : unknown");
        RCTR(4, "halt limit : UNLIMITED");
    }
    if (!unread[row_file])
        RCTR(8, "halt fname : %s", s.halt_fname);
    else
        RCTR(4, "halt fname : unknown");
    if (!unread[row_lock])
        RCTR(8, "halt lock  : %d", s.halt_lock);
    else
        RCTR(4, "halt lock  : unknown(use:1)");
    if (!unread[row_reset])
        RCTR(4, "halt reset : %d(min)", s.halt_rest);
    else
        RCTR(4, "halt reset : unknown");
    // A halt limit needs both a count and a file to keep it in. If either is missing, all the
    // limit's fields are cleared together, so a count of 3 without a file name becomes 0 and the
    // log says UNLIMITED. The resource time-out option shares the table but is not part of the
    // limit and keeps its value.
    if (s.halt_max == 0 || s.halt_fname[0] == '\0') {
        s.halt_max = s.halt_lock = s.halt_rest = 0;
        s.halt_fname[0] = '\0';
        RCTR(4, "halt limit : UNLIMITED");
    }
    if (!unread[row_rscto])
        RCTR(4, "rscto opt : %d", s.rscto_opt);
    else
        RCTR(4, "rscto opt : unknown -> use:%d", s.rscto_opt);

    moxxml::read(kElogPaths, s, report<>);
    // Both paths are cut by the size of elog_path, so the two fields must stay the same length.
    for (char* path : {s.elog_path, s.elog_arcpath}) {
        rc_cutspace(path);
        // The joined text is built in a separate string because the field is both its source and
        // its destination. With an installation path of /opt/x, "bin/moxelog.sh" becomes
        // "/opt/x/bin/moxelog.sh"; a configured path that already starts with a slash gets the
        // prefix too.
        const std::string full = std::string(instpath) + "/" + path;
        const size_t len = std::min(full.size(), sizeof s.elog_path - 1);  // cut as ever
        std::memcpy(path, full.data(), len);
        path[len] = '\0';
    }
    RCTR(4, "elog:sh=%s", s.elog_path);
    RCTR(4, "elog:arcpath=%s", s.elog_arcpath);
    moxxml::read(kElog, s, report<>);
    RCTR(4, "elog:rotate=%d,pattern=%d,reset=%d sec", s.elog_rotate, s.elog_pattern, s.elog_reset);
    moxxml::read(kNomem, s, report<>);
    RCTR(4, "nomem:int=%d msec,retry=%d", s.nomem_interval, s.nomem_retry);
    moxxml::read(kChecks, s, report<>);
    RCTR(4, "chkgrp:actonly=%d,skip:errchk=%d", s.chkgrp_actonly, s.skip_errchk);
    moxxml::read(kStack, s, report<>);
    // Zero is left alone, a negative value becomes 0, and a positive one below 0x4000 is raised to
    // it: 8000 becomes 16384. No correction is logged; only the resulting size is shown.
    if (s.thread_stacksz < 0)
        s.thread_stacksz = 0;
    else if (s.thread_stacksz > 0 && s.thread_stacksz < 0x4000)
        s.thread_stacksz = 0x4000;
    RCTR(4, "thread:stacksize=%d", s.thread_stacksz);
    moxxml::read(kWait, s, report<>);
    RCTR(4, "wait:waitpid short=%d", s.waitpid_short);
    moxxml::read(kEm, s, report<>);
    RCTR(4, "em:use=%d", s.em_use);
    moxxml::read(kInterval, s, report<>);
    RCTR(4, "interval:rscact=%d,rscdeact=%d", s.interval_rscact, s.interval_rscdeact);
    moxxml::read(kMoninst, s, report<>);
    RCTR(4, "moninst:timeout=%d, srvendto=%d", s.moninst_timeout, s.moninst_srvendto);
    moxxml::read(kNorecovery, s, report<>);
    RCTR(4, "norecovery:rscact=%d,rscdeact=%d", s.norecovery_rscact, s.norecovery_rscdeact);
    moxxml::read(kCheckAnm, s, report<>);
    RCTR(4, "checkanm:grprestart=%d,rscrestart=%d", s.chkanm_grprestart, s.chkanm_rscrestart);
    // Leaves before the signal setting is read, which then keeps the value the caller's copy came
    // with. Everything read up to here stays in s for the caller to use.
    if (!moxxml::read(kTimeouts, s, report<>)) return -1;
    RCTR(4, "heartbeat:timeout=%d(msec),API:timeout=%d(sec)", s.hb_timeout, s.api_timeout);
    moxxml::read(kSignal, s, report<>);
    RCTR(4, "signal:source=%d", s.signal_source);
    return 0;
}

// The utilities' own knobs (common.h), from the same read.
void configure_utilities(const RcSettings& s) {
    // These are plain assignments without a lock. In main's order the configuration check comes
    // before the SIGTERM writer, the managers and the watcher are started.
    rc_nomem_interval = s.nomem_interval;
    rc_nomem_retry = s.nomem_retry;
    rc_thread_stacksz = s.thread_stacksz;
    // Copies the whole destination size, terminator included, so the settings field must be at
    // least as long as the global one.
    std::memcpy(rc_elog_path, s.elog_path, sizeof rc_elog_path);
    std::memcpy(rc_elog_arcpath, s.elog_arcpath, sizeof rc_elog_arcpath);
    rc_elog_rotate = s.elog_rotate;
    rc_elog_pattern = s.elog_pattern;
    rc_elog_reset = s.elog_reset;
}

// Reads the health-check settings, with their corrections at level 4 instead of 1, and writes a
// first stamp at once if the check is in use. The main loop stamps again only when it is entered,
// after the managers and the watcher have started.
void read_healthcheck(RcSettings& s) {
    moxxml::read(kHealthCheck, s, report<4>);
    if (s.hchkuse != 0) {
        unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
        // A stamp that cannot be written is only logged; it does not stop the start-up.
        if (int ret = shmcm_sethealthcheck("rc", static_cast<int>(now)); ret != 0)
            RCTR(1, "shmcm_sethealthcheck() failed(%d). ignore", ret);
        RCTR(4, "sethealthcheck(0x%lx).", static_cast<unsigned long>(now));
    }
    RCTR(4, "healthcheck:use=%d,intv=%d,retry=%d", s.hchkuse, s.hchkintv, s.hchkretry);
}

}  // namespace

// The caller shares ownership of a read-only copy, which stays valid and unchanged while the
// pointer is held, even after a newer one is published. Keep one pointer when several values must
// belong together, since two calls may return different copies.
std::shared_ptr<const RcSettings> rc_settings() {
    return published().get();
}

// Replaces the whole set, so a caller that wants to change one value should start from a copy of
// the current settings, as rc_check_xml does.
void rc_publish_settings(const RcSettings& settings) {
    published().publish(settings);
}

// Runs the checks in a fixed order, stopping at the first failure, and only then reads the tunable
// settings. The installation check must come first because it fills instpath, which the log paths
// and g_envblk_ex need.
int rc_check_xml(void) {
    char instpath[1024] = "";
    if (check_install(instpath) != 0 || check_servers() != 0 || check_groups() != 0) return -1;
    // Started from the copy in force, so that an unread heartbeat time-out keeps its value;
    // what was read before it is in force while the daemon ends.
    RcSettings s = *rc_settings();
    // The result is kept instead of returned at once, so that the utilities get their values even
    // when the heartbeat time-out could not be read.
    const int read = read_settings(instpath, s);
    configure_utilities(s);
    if (read != 0) {
        rc_publish_settings(s);
        return -1;
    }
    // A path too long for the field is cut with a log line, and the start goes on.
    if (!cs::copy_field(g_envblk_ex.moxinstpath, instpath))
        RCTR(1, "install path too long, cut. (%s)", instpath);
    // Must come before the publishing below, or the main loop would work with the earlier
    // health-check values.
    read_healthcheck(s);
    rc_publish_settings(s);
    // Failure here costs only autonomic failover; the configuration still counts as valid and 0 is
    // returned.
    if (int ret = rc_make_autonomiclist(); ret != 0) {
        RCTR(1, "rc_make_autonomiclist() failed(%#x).", static_cast<unsigned>(ret));
        RCTR(1, "autonomic failover is disabled.");
    }
    return 0;
}
