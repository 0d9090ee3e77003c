// Settings of policy "mm", the two message-type tables, the "mrw" monitors with their
// recovery settings, a monitor's pre-action settings read afresh, and the server that owns
// a BMC address. Every reader loads what it needs and unloads it again on every path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_enum.h"
#include "cs_text.h"
#include "mm.h"
#include "moxxml.h"
#include "shmrm.h"

namespace {

// Unloads what was loaded, in reverse order, when the reader returns.
class Loaded {
  public:
    // A destructor cannot report an error to the reader's caller, so a failed unload is only
    // logged and the remaining ones still go on.
    ~Loaded() {
        for (auto it = policies_.rbegin(); it != policies_.rend(); ++it) {
            const int ret = xmllib_unload_policy(it->c_str());
            if (ret != 0)
                MMLOG(1, "xmllib_unload_policy() failed.(ret=%#x type=%s)", ret, it->c_str());
        }
        // The configuration is unloaded after the policies whatever the order of loading was;
        // mm_getactconfig_monsep(), for one, loads its policy first.
        if (config_) {
            const int ret = xmllib_unload_config();
            if (ret != 0) MMLOG(1, "xmllib_unload_config() failed.(ret=%#x)", ret);
        }
    }
    // The flag is set only after success, so a failed load is not unloaded. It is a flag and not a
    // count, so call this once per object.
    int config() {
        const int ret = xmllib_load_config();
        if (ret != 0) {
            MMLOG(1, "xmllib_load_config() failed.(ret=%#x)", ret);
            return ret;
        }
        config_ = true;
        return 0;
    }
    // Only a loaded policy is noted for unloading. With quiet the failure is left to the caller to
    // log, for a policy that may be absent.
    int policy(const char* name, bool quiet = false) {
        const int ret = xmllib_load_policy(name);
        if (ret != 0) {
            if (!quiet) MMLOG(1, "xmllib_load_policy() failed.(ret=%#x type=%s)", ret, name);
            return ret;
        }
        policies_.emplace_back(name);
        return 0;
    }

  private:
    bool config_ = false;
    std::vector<std::string> policies_;
};

int get_int(const char* key, int* out) {
    int size = sizeof *out;
    return xmllib_get_value(key, MOXXML_VALUE_INT, out, &size);
}

// The library is told of room bytes while the zeroed buffer has one more, so the text is
// terminated even when the value fills all of room. The caller's field is written only on success.
int get_str(const char* key, char* out, int room) {
    std::vector<char> buf(static_cast<std::size_t>(room) + 1);
    int size = room;
    const int ret = xmllib_get_value(key, MOXXML_VALUE_STRING, buf.data(), &size);
    if (ret == 0) cs::copy_field(out, static_cast<std::size_t>(room), buf.data());
    return ret;
}

// Reads the value that holds for this host, ghostname, for settings that may differ from server to
// server.
int get_srv_int(const char* key, int* out) {
    int size = sizeof *out;
    return xmllib_get_srvsep_value(ghostname, key, MOXXML_VALUE_INT, out, &size);
}

int get_srv_str(const char* key, char* out, int room) {
    std::vector<char> buf(static_cast<std::size_t>(room) + 1);
    int size = room;
    const int ret = xmllib_get_srvsep_value(ghostname, key, MOXXML_VALUE_STRING, buf.data(), &size);
    if (ret == 0) cs::copy_field(out, static_cast<std::size_t>(room), buf.data());
    return ret;
}

// A required integer: false (logged) when missing.
bool need_int(const char* key, int* out) {
    const int ret = get_int(key, out);
    if (ret != 0) {
        MMLOG(1, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, key,
              static_cast<int>(sizeof *out));
        return false;
    }
    return true;
}

// The string counterpart of need_int(): false means that the key could not be read and that this
// is already logged, so callers only have to return.
bool need_str(const char* key, char* out, int room) {
    const int ret = get_str(key, out, room);
    if (ret != 0) {
        MMLOG(1, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, key, room);
        return false;
    }
    return true;
}

// An optional integer with its default; `lo`/`hi` bound the values taken.
void opt_int(const char* key, const char* name, int* out, int def, int lo, int hi,
             int missing_level = 1, bool hexless = false) {
    // Read into a local first, so that a value outside the bounds does not reach the setting.
    int v = 0;
    const int ret = get_int(key, &v);
    if (ret != 0) {
        // The two branches differ only in the format of the code: 4 is logged as "4" with hexless
        // and as "0x4" without.
        if (hexless) {
            MMLOG(missing_level, "xmllib_get_value() failed.(ret=%x key=%s size=%d)", ret, key,
                  static_cast<int>(sizeof v));
        } else {
            MMLOG(missing_level, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, key,
                  static_cast<int>(sizeof v));
        }
        *out = def;
        return;
    }
    // Both bounds are allowed values. A value outside them is replaced by the default and not
    // moved to the nearest bound: a retry count of -1 becomes 3, and a use flag of 2 becomes 0.
    if (v < lo || v > hi) {
        MMLOG(1, "invalid param(%s).(val=%d)", name, v);
        *out = def;
        return;
    }
    *out = v;
}

// For the monitor "mon1" and the rest "polling/interval" this gives
// "/root/monitor/mrw@mon1/polling/interval".
std::string mon_key(const char* name, const char* rest) {
    return std::string("/root/monitor/mrw@") + name + "/" + rest;
}

// Drops the monitor rows but keeps the message types, unlike mm_free_tables(). The count goes to 0
// with them, so that loops over confnum do not touch the freed rows.
void free_type(MM_MRWTYPE_INFO& t) {
    t.pconf.reset();
    t.confnum = 0;
}

}  // namespace

// Assigning empty values releases the rows and the types of both tables. The polling threads hold
// pointers to such rows, so this must not run while they do.
void mm_free_tables(void) {
    gvulotypeinfo = MM_MRWTYPE_INFO{};
    gsnmptypeinfo = MM_MRWTYPE_INFO{};
}

// Fills gmmpol field by field as the keys are read. When a required key is missing it returns
// MM_ERR_XML, and the fields read up to then keep their new values, so the settings count as
// complete only on 0.
int mm_getconfig(void) {
    MMLOG(8, "start - ()");
    Loaded loaded;
    int ret = 0;
    if (loaded.config() != 0 || loaded.policy("mm") != 0 || loaded.policy("all") != 0) {
        MMLOG(1, "end - (ret=%d)", MM_ERR_XML);
        return MM_ERR_XML;
    }
    // The "reg" policy is optional. Without it the two reads of its keys near the end fail as well
    // and are passed over.
    if ((ret = loaded.policy("reg", true)) != 0)
        MMLOG(1, "xmllib_load_policy() failed, ignore.(ret=%#x type=%s)", ret, "reg");
    MM_POLICY_INFO& p = gmmpol;
    // The function's name is captured here because __func__ inside a lambda names the lambda's own
    // call operator, and the log would show that instead.
    auto fail = [fn = __func__] {
        MMLOG_AS(fn, 1, "end - (ret=%d)", MM_ERR_XML);
        return MM_ERR_XML;
    };
    if (!need_str("/root/all/path", p.insdir, sizeof p.insdir)) return fail();
    constexpr int big = 0x7fffffff;
    opt_int("/root/mm/thread/stacksize", "th_stacksize", &p.th_stacksize, 0, 0, big);
    opt_int("/root/mm/recovery/retry", "monretry", &p.monretry, 3, 0, big);
    opt_int("/root/mm/recovery/interval", "moninterval", &p.moninterval, 3, 0, big);
    opt_int("/root/mm/vulo/use", "use", &p.vulouse, 0, 0, 1);
    // For this key and the next, a missing value is logged at level 8 instead of 1. The default 0
    // leaves the threads enabled, as the child creates them only when the flag is 0.
    opt_int("/root/mm/vulo/disable/getmsg", "disable_vulomsg", &p.disable_vulomsg, 0, 0, 1, 8);
    opt_int("/root/mm/vulo/disable/getstat", "disable_vulostat", &p.disable_vulostat, 0, 0, 1, 8);
    opt_int("/root/mm/snmp/use", "use", &p.snmpuse, 0, 0, 1);
    int ms = 0;
    // The upper bound keeps the multiplication below within an int: 2147483647 / 1000 is 2147483,
    // and 2147483 * 1000 still fits. The default of 200 ms becomes 200000 microseconds.
    opt_int("/root/mm/vulo/messageq/interval", "interval", &ms, 200, 0, big / 1000, 1, true);
    // A tick of 0 would poll without pause and divide a second by zero in the status
    // threads: 1 ms is the shortest tick.
    if (ms < 1) {
        MMLOG(1, "invalid param(interval).(val=%d)", ms);
        ms = 1;
    }
    p.interval = ms * 1000;
    opt_int("/root/mm/vulo/waitq/max", "waitqsz", &p.waitqsz, 512, 0, big, 1, true);
    opt_int("/root/mm/vulo/resultq/max", "resultqsz", &p.resultqsz, 512, 0, big, 1, true);
    // These keys have no default. The chain stops at the first one missing, so the log names only
    // that key even when several are absent.
    if (!need_int("/root/mm/vulo/process/recover", &p.procinfo.recover) ||
        !need_int("/root/mm/vulo/process/retry", &p.procinfo.retry) ||
        !need_int("/root/mm/vulo/process/waitexit", &p.procinfo.waitexit) ||
        !need_str("/root/mm/vulo/library/path", p.vuloinfo.path, sizeof p.vuloinfo.path) ||
        !need_str("/root/mm/vulo/library/symbol/reg", p.vuloinfo.regfuncname,
                  sizeof p.vuloinfo.regfuncname) ||
        !need_str("/root/mm/vulo/library/symbol/unreg", p.vuloinfo.unregfuncname,
                  sizeof p.vuloinfo.unregfuncname) ||
        !need_str("/root/mm/vulo/library/symbol/get", p.vuloinfo.getfuncname,
                  sizeof p.vuloinfo.getfuncname) ||
        !need_str("/root/mm/vulo/library/symbol/stat", p.vuloinfo.statfuncname,
                  sizeof p.vuloinfo.statfuncname) ||
        !need_int("/root/mm/vulo/messageq/keyid", &p.vuloinfo.keyid) ||
        !need_int("/root/mm/bmc/interval/wdtact", &p.bmcinfo.int_wdtact) ||
        !need_int("/root/mm/bmc/timeout/beginact", &p.bmcinfo.tmo_beginact) ||
        !need_int("/root/mm/bmc/timeout/endact", &p.bmcinfo.tmo_endact) ||
        !need_int("/root/mm/bmc/timeout/wdtact", &p.bmcinfo.tmo_wdtact))
        return fail();
    // Both values are optional, and the lock setting is read only when the file name was found.
    const char* fkey = "/root/reg/monitor/monitor_t/file";
    if ((ret = get_str(fkey, p.regfname, sizeof p.regfname)) != 0) {
        MMLOG(2, "xmllib_get_value() failed, ignore.(ret=%#x key=%s size=%d)", ret, fkey,
              static_cast<int>(sizeof p.regfname));
    } else {
        const char* lkey = "/root/reg/monitor/monitor_t/lock";
        if ((ret = get_int(lkey, &p.regflock)) != 0) {
            MMLOG(2, "xmllib_get_value() failed, ignore.(ret=%#x key=%s size=%d)", ret, lkey,
                  static_cast<int>(sizeof p.regflock));
            // get_int() was given the field itself, so after a failed read it is set to a known
            // value.
            p.regflock = 0;
        }
    }
    MMLOG(8, "end - (ret=%d)", 0);
    return 0;
}

namespace {

// Builds the table in a local and hands it over only when each row was read, so a failure leaves
// *into as it was. A count of 0 or less is an error as well, and through mm_getmrwconfig() it
// fails the whole load. This function loads only the "mm" policy; the configuration has to be
// loaded by the caller, as mm_getmrwconfig() does.
int read_msgtypes(const char* base, bool with_monitor, MM_MRWTYPE_INFO* into, const char* tag) {
    MMLOG(8, "start - ()");
    Loaded loaded;
    if (loaded.policy("mm") != 0) return MM_ERR_XML;
    const std::string numkey = std::string(base) + "/typenum";
    int num = 0;
    if (!need_int(numkey.c_str(), &num)) return MM_ERR_XML;
    if (num <= 0) {
        MMLOG(4, "nothing message types.(num=%d)", num);
        return MM_ERR_XML;
    }
    // The nothrow form gives null instead of an exception, so that the shortage can be returned as
    // MM_ERR_NOMEM. The trailing parentheses zero the rows.
    std::unique_ptr<MM_MSGTYPE_INFO[]> table(new (std::nothrow) MM_MSGTYPE_INFO[num]());
    if (!table) {
        MMLOG(1, "malloc() failed.(size=%d errno=%d)",
              static_cast<int>(sizeof(MM_MSGTYPE_INFO)) * num, errno);
        return MM_ERR_NOMEM;
    }
    for (int i = 0; i < num; ++i) {
        MM_MSGTYPE_INFO& t = table[i];
        // The types must be numbered from 0 without gaps: a typenum of 2 reads "type0" and
        // "type1", and a missing number fails the load.
        const std::string k = std::string(base) + "/type" + std::to_string(i) + "/";
        if (!need_str((k + "object").c_str(), t.object, sizeof t.object) ||
            !need_int((k + "objecttype").c_str(), &t.objtype) ||
            (with_monitor && !need_str((k + "monitor").c_str(), t.monitor, sizeof t.monitor)) ||
            !need_int((k + "execmd").c_str(), &t.execmd))
            return MM_ERR_XML;
        if (with_monitor) {
            MMLOG(8, "%s-type%d:obj=%s,typ=%d,mon=%s,exe=%d", tag, i, t.object, t.objtype,
                  t.monitor, t.execmd);
        } else {
            MMLOG(8, "%s-type%d:obj=%s,typ=%d,exe=%d", tag, i, t.object, t.objtype, t.execmd);
        }
    }
    into->ptype = std::move(table);
    into->typenum = num;
    MMLOG(8, "end - (ret=%d)", 0);
    return 0;
}

// Compares the whole name with regard to case; of two types with the same object the first one
// counts. The result points into the table and is valid only until the types are replaced. An
// empty table gives null.
const MM_MSGTYPE_INFO* find_type(const MM_MRWTYPE_INFO& t, const char* object) {
    for (int i = 0; i < t.typenum; ++i) {
        if (std::strcmp(t.ptype[i].object, object) == 0) return &t.ptype[i];
    }
    return nullptr;
}

// Fills one row whose mrwtype and objtype the caller has already set. Apart from performdeg and
// predict each setting is required, and one failure here makes mm_getmrwconfig() drop the rows of
// all monitors.
int read_monitor(const char* name, MM_MRWCONF_INFO& m) {
    // Rows and events find the monitor by its name: a cut one would be another's.
    if (!cs::copy_field(m.name, std::string_view(name))) {
        MMLOG(1, "monitor name too long.(name=%s)", name);
        return MM_ERR_XML;
    }
    const std::string obj = mon_key(name, "parameters/object");
    const std::string tgt = mon_key(name, "parameters/target");
    int ret = 0;
    if (!need_str(obj.c_str(), m.object, sizeof m.object)) return MM_ERR_XML;
    // The target may differ between servers, so it is read for this host, while the object is the
    // same for all.
    if ((ret = get_srv_str(tgt.c_str(), m.target, sizeof m.target)) != 0) {
        MMLOG(1, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, tgt.c_str(),
              static_cast<int>(sizeof m.target));
        return MM_ERR_XML;
    }
    // These two are optional: when they cannot be read they are logged at level 2 and count as 0.
    for (auto [rest, field] : {std::pair{"parameters/performdeg", &m.performdeg},
                               std::pair{"parameters/predict", &m.predict}}) {
        const std::string k = mon_key(name, rest);
        if ((ret = get_srv_int(k.c_str(), field)) != 0) {
            MMLOG(2, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, k.c_str(),
                  static_cast<int>(sizeof(int)));
            *field = 0;
        }
    }
    struct IntKey {
        std::string key;
        int* field;
    };
    int retry = 0;
    const IntKey ints1[] = {{mon_key(name, "polling/interval"), &m.interval},
                            {mon_key(name, "polling/timeout"), &m.timeout},
                            {mon_key(name, "polling/reconfirmation"), &retry}};
    for (const IntKey& k : ints1) {
        if (!need_int(k.key.c_str(), k.field)) return MM_ERR_XML;
    }
    m.retry = retry;
    if (!need_str(mon_key(name, "relation/name").c_str(), m.act.relname, sizeof m.act.relname) ||
        !need_str(mon_key(name, "relation/type").c_str(), m.act.reltype, sizeof m.act.reltype))
        return MM_ERR_XML;
    // The final threshold comes from a key common to the whole cluster, not from the monitor's
    // own, so the "cluster" policy has to be loaded besides "mrw".
    const IntKey ints2[] = {{mon_key(name, "emergency/action"), &m.act.action},
                            {"/root/cluster/monitors/emergency/threshold/final", &m.act.final},
                            {mon_key(name, "emergency/threshold/script"), &m.act.script},
                            {mon_key(name, "emergency/threshold/restart"), &m.act.restart},
                            {mon_key(name, "emergency/threshold/fo"), &m.act.fo},
                            {mon_key(name, "emergency/site"), &m.act.siteflag}};
    for (const IntKey& k : ints2) {
        if (!need_int(k.key.c_str(), k.field)) return MM_ERR_XML;
    }
    // Turns the relation type into the number kept in the row: "rsc" is 1, "grp" is 2 and "cls" is
    // 3. Another word fails the load, since the recovery target would be unknown.
    if (std::strcmp(m.act.reltype, "rsc") == 0) {
        m.act.type = 1;
    } else if (std::strcmp(m.act.reltype, "grp") == 0) {
        m.act.type = 2;
    } else if (std::strcmp(m.act.reltype, "cls") == 0) {
        m.act.type = 3;
    } else {
        MMLOG(1, "%s is invalid relation type.(ret=%d reltype=%s)", m.name, MM_ERR_XML,
              m.act.reltype);
        return MM_ERR_XML;
    }
    // Only a resource needs its group looked up. For the other relation types grpname stays empty,
    // as the row was zeroed when it was allocated.
    if (m.act.type == 1) {
        char grp[256] = {};
        if ((ret = shmrm_getrscgrp(grp, nullptr, m.act.relname)) != 0) {
            MMLOG(1, "shmrm_getrscgrp() failed.(ret=%d relname=%s)", ret, m.act.relname);
            return MM_ERR_XML;
        }
        // At most 31 characters of the group name are kept; a name of 40 loses its last 9.
        std::snprintf(m.act.grpname, sizeof m.act.grpname, "%.31s", grp);
    }
    MMLOG(4, "%s(%#p):ty=%d,obj=%s,tg=%s,to=%d,rel=%s,act=%d,sc=%d,rs=%d,fo=%d,site=%d", m.name,
          static_cast<void*>(&m), m.mrwtype, m.object, m.target, m.timeout, m.act.relname,
          m.act.action, m.act.script, m.act.restart, m.act.fo, m.act.siteflag);
    return 0;
}

}  // namespace

int mm_getvulomsgtype(void) {
    return read_msgtypes("/root/mm/vulo/messagetype", true, &gvulotypeinfo, "vulo");
}

int mm_getsnmpmsgtype(void) {
    return read_msgtypes("/root/mm/snmp/messagetype", false, &gsnmptypeinfo, "snmp");
}

// Works in two passes: the first sorts the monitors by kind and counts them, the second fills
// tables of exactly those sizes. Having no monitors is no error and gives 0 with both counts at 0.
// After a failure the rows are freed, so no half-filled table is left. Earlier rows are released
// at the start, so their pointers end here even when the load fails.
int mm_getmrwconfig(void) {
    MMLOG(8, "start - ()");
    mm_free_tables();
    Loaded loaded;
    int ret = 0;
    auto fail = [fn = __func__](int code) {
        free_type(gvulotypeinfo);
        free_type(gsnmptypeinfo);
        MMLOG_AS(fn, 1, "end - (ret=%d)", code);
        return code;
    };
    if (loaded.config() != 0 || loaded.policy("cluster") != 0) return fail(MM_ERR_XML);
    // Loaded directly and not through Loaded, because code 4, a policy that does not exist, is a
    // normal case here and must not be logged as an error.
    ret = xmllib_load_policy("mrw");
    if (ret == 4) {
        MMLOG(4, "nothing mrw policy.(not exist)");
        MMLOG(8, "end - (ret=%d)", 0);
        return 0;
    }
    if (ret != 0) {
        MMLOG(1, "xmllib_load_policy() failed.(ret=%#x type=%s)", ret, "mrw");
        return fail(MM_ERR_XML);
    }
    // Loaded last, unloaded first.
    struct MrwPolicy {
        ~MrwPolicy() {
            const int r = xmllib_unload_policy("mrw");
            if (r != 0) MMLOG(1, "xmllib_unload_policy() failed.(ret=%#x type=%s)", r, "mrw");
        }
    } mrw_policy;
    // The message types have to be there before the monitors are looked at, as the first pass
    // sorts each monitor by finding its object among them.
    if ((ret = mm_getvulomsgtype()) != 0) {
        MMLOG(1, "mm_getvulomsgtype() failed.(ret=%d)", ret);
        return fail(ret);
    }
    if ((ret = mm_getsnmpmsgtype()) != 0) {
        MMLOG(1, "mm_getsnmpmsgtype() failed.(ret=%d)", ret);
        return fail(ret);
    }
    const char* path = "/root/monitor/mrw";
    int size = 0;
    // A call without a buffer asks only for the size of the list. Codes 0 and 3 both lead on to
    // the size check, and 4 means that no monitor is configured.
    ret = xmllib_enum_value(path, nullptr, &size);
    if (ret == 4) {
        MMLOG(4, "nothing mrw monitor.(not exist path)");
        return 0;
    }
    if (ret != 0 && ret != 3) {
        MMLOG(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", ret, path, size);
        return fail(MM_ERR_XML);
    }
    if (size / MOXXML_ENUM_ENTRY_LEN <= 0) {
        MMLOG(4, "nothing mrw monitor.(size=%d)", size);
        return 0;
    }
    std::vector<char> names;
    if ((ret = cs::read_enumeration(path, &names, &size)) != 0) {
        MMLOG(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", ret, path, size);
        return fail(MM_ERR_XML);
    }
    // Counted from the size that the actual read returned, not from the earlier query, so the
    // count matches what names holds. Should it be 0, both passes find nothing and the function
    // returns 0.
    const int count = size / MOXXML_ENUM_ENTRY_LEN;
    // The names lie in entries of fixed width, so entry 2 starts at twice that width. The last
    // byte is forced to zero, so that a name filling its entry cannot run on into the next one.
    // The pointer is valid as long as names is not resized.
    auto name_at = [&names](int i) {
        char* n = &names[static_cast<std::size_t>(i) * MOXXML_ENUM_ENTRY_LEN];
        n[MOXXML_ENUM_ENTRY_LEN - 1] = '\0';
        return n;
    };
    // First pass: each monitor's kind, SNMP types first.
    std::vector<int> kind(static_cast<std::size_t>(count), 0);
    std::vector<int> objtype(static_cast<std::size_t>(count), 0);
    int nvulo = 0, nsnmp = 0;
    for (int i = 0; i < count; ++i) {
        char object[128] = {};
        // A monitor without a readable object fails the whole load, whereas one whose object is in
        // neither table keeps kind 0 and is skipped in the second pass.
        if (!need_str(mon_key(name_at(i), "parameters/object").c_str(), object, sizeof object))
            return fail(MM_ERR_XML);
        if (const MM_MSGTYPE_INFO* t = find_type(gsnmptypeinfo, object)) {
            kind[i] = MM_MRWTYPE_SNMP;
            objtype[i] = t->objtype;
            ++nsnmp;
        } else if (const MM_MSGTYPE_INFO* v = find_type(gvulotypeinfo, object)) {
            kind[i] = MM_MRWTYPE_VULO;
            objtype[i] = v->objtype;
            ++nvulo;
        }
    }
    if (nvulo == 0 && nsnmp == 0) return 0;
    // A count of 0 still allocates one row, so that null afterwards means only a failed
    // allocation. The real number is kept in confnum.
    gsnmptypeinfo.pconf.reset(new (std::nothrow) MM_MRWCONF_INFO[nsnmp > 0 ? nsnmp : 1]());
    gvulotypeinfo.pconf.reset(new (std::nothrow) MM_MRWCONF_INFO[nvulo > 0 ? nvulo : 1]());
    if (!gsnmptypeinfo.pconf || !gvulotypeinfo.pconf) {
        MMLOG(1, "malloc() failed.(size=%d errno=%d)",
              static_cast<int>(sizeof(MM_MRWCONF_INFO)) * (nvulo + nsnmp), errno);
        return fail(MM_ERR_NOMEM);
    }
    // Next free row of each table. Kinds of SNMP, 0, VULO, SNMP put the first and the last monitor
    // in SNMP rows 0 and 1 and the third in VULO row 0. The indexes cannot pass the end, because
    // the rows were counted from the same kind list.
    int iv = 0, is = 0;
    for (int i = 0; i < count; ++i) {
        if (kind[i] == 0) {
            MMLOG(2, "%s:not supported.(ty=%d)", name_at(i), 0);
            continue;
        }
        MM_MRWCONF_INFO& m =
            kind[i] == MM_MRWTYPE_SNMP ? gsnmptypeinfo.pconf[is++] : gvulotypeinfo.pconf[iv++];
        // Set before the call, since read_monitor() writes the type to its log line.
        m.mrwtype = kind[i];
        m.objtype = objtype[i];
        if ((ret = read_monitor(name_at(i), m)) != 0) return fail(ret);
    }
    // The counts are set last, after each row was read, so a table in the making still looks empty
    // to code that goes by confnum.
    gvulotypeinfo.confnum = nvulo;
    gsnmptypeinfo.confnum = nsnmp;
    MMLOG(8, "end - (ret=%d)", 0);
    return 0;
}

// Reads the settings again each time it is called, so that changes made since the start take
// effect. A flag that cannot be read is logged and given no default, so act should come in with
// usable values. Only failures to load or reload return an error; missing keys still give 0.
int mm_getactconfig_monsep(const char* type, const char* name, MM_ACTION_INFO* act) {
    Loaded loaded;
    if (loaded.policy("mrw") != 0 || loaded.config() != 0) return MM_ERR_XML;
    // Reloading comes after the load and before the first read, so that the values below are the
    // current ones.
    int ret = xmllib_reload_config();
    if (ret != 0) {
        MMLOG(1, "xmllib_reload_config() failed.(ret=%#x)", ret);
        return MM_ERR_XML;
    }
    auto key = [type, name](const char* rest) {
        return std::string("/root/monitor/") + type + "@" + name + "/" + rest;
    };
    auto read_int = [fn = __func__](const std::string& k, int* field) {
        const int r = get_int(k.c_str(), field);
        if (r != 0) MMLOG_AS(fn, 2, "xmllib_get_value(%s) failed(%#x).", k.c_str(), r);
        return r;
    };
    read_int("/root/rm/errordetect/norecovery", &act->noactflag);
    read_int(key("emergency/preaction/userestart"), &act->preact_restart);
    read_int(key("emergency/preaction/usefailover"), &act->preact_fo);
    read_int(key("emergency/preaction/use"), &act->preact_final);
    char path[1024] = {};
    const std::string pkey = key("emergency/preaction/path");
    const bool have_path = (ret = get_str(pkey.c_str(), path, sizeof path)) == 0;
    if (!have_path) MMLOG(2, "xmllib_get_value(%s) failed(%#x).", pkey.c_str(), ret);
    int kind = 0;
    // Without this key the path is taken as a complete command line, the same as for the value 0.
    if (read_int(key("emergency/preaction/default"), &kind) != 0) kind = 0;
    int timeout = 0;
    // A missing, zero or negative timeout becomes 5, while 30 stays 30. The script therefore has a
    // positive limit in each case.
    if (read_int(key("emergency/preaction/timeout"), &timeout) != 0 || timeout <= 0) timeout = 5;
    act->script_timeout = timeout;
    if (!have_path) {
        // the previous command line stays
    } else if (kind != 0 && path[0] != '\0') {
        // One single-quoted word for "/bin/sh -c": the file below the monitor's script
        // directory runs, and nothing in its name (blanks, $, `, quotes) acts.
        const std::string file =
            std::string(gmmpol.insdir) + "/scripts/monitor.s/" + name + "/" + path;
        std::string quoted = "'";
        // Inside single quotes the shell gives no character a meaning except the quote itself.
        // Each quote in the name therefore closes the word, adds an escaped quote and opens the
        // word again: a file it's becomes 'it'\''s'.
        for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        // A cut command line would run another file, or none: no script then.
        if (!cs::copy_field(act->script_path, quoted)) {
            MMLOG(1, "script path too long.(path=%s)", file.c_str());
            act->script_path[0] = '\0';
        }
    } else {
        // Reached when the kind is 0 or the path is empty. The text is stored as written, without
        // a directory in front and without quotes, so it can carry arguments; an empty path clears
        // the previous command.
        cs::copy_field(act->script_path, path);
    }
    MMLOG(4, " > path:%s,to:%d", act->script_path, act->script_timeout);
    return 0;
}

// Looks through the BMC devices of each server for the one whose address text equals ip. The
// caller's buffer must hold 256 bytes; it is emptied first, so it is an empty string whenever no
// name is returned. No match and a failed read both give MM_ERR_XML and differ only in the log.
int mm_check_hostname(const char* ip, char* hostname) {
    hostname[0] = '\0';
    Loaded loaded;
    if (loaded.config() != 0) return MM_ERR_XML;
    // Reads a whole list of fixed-width entries. A path that does not exist sets *missing and is
    // not logged here, so that the caller can decide whether that matters; other failures are
    // logged on the spot.
    auto enum_names = [fn = __func__](const std::string& path, std::vector<char>* out,
                                      bool* missing) -> int {
        *missing = false;
        int size = 0;
        int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
        if (ret == 4) {
            *missing = true;
            return MM_ERR_XML;
        }
        if (ret != 0 && ret != 3) {
            MMLOG_AS(fn, 1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", ret,
                     path.c_str(), size);
            return MM_ERR_XML;
        }
        out->clear();
        // An empty list is a success with no entries, and there is nothing to read.
        if (size == 0) return 0;
        ret = cs::read_enumeration(path.c_str(), out, &size);
        if (ret != 0) {
            MMLOG_AS(fn, 1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", ret,
                     path.c_str(), size);
            return MM_ERR_XML;
        }
        // Cut to the size that was read, because the loops below take the end of the list from the
        // vector's size.
        out->resize(static_cast<std::size_t>(size));
        return 0;
    };
    std::vector<char> servers;
    bool missing = false;
    if (enum_names("/root/server", &servers, &missing) != 0) {
        if (missing) MMLOG(4, "not exist path(%s)", "/root/server");
        return MM_ERR_XML;
    }
    // The condition asks for a whole entry, so a shorter remainder at the end is left out: two
    // entries and 5 more bytes give two rounds. Adding on the left also avoids an unsigned
    // subtraction that would wrap on an empty list.
    for (std::size_t s = 0; s + MOXXML_ENUM_ENTRY_LEN <= servers.size();
         s += MOXXML_ENUM_ENTRY_LEN) {
        // The length is limited to the entry, as a name that fills it has no terminating zero of
        // its own.
        const std::string srv(&servers[s], strnlen(&servers[s], MOXXML_ENUM_ENTRY_LEN));
        std::vector<char> devices;
        // A server without a device list has no BMC; the search goes on with the others.
        if (enum_names("/root/server@" + srv + "/device", &devices, &missing) != 0) continue;
        for (std::size_t d = 0; d + MOXXML_ENUM_ENTRY_LEN <= devices.size();
             d += MOXXML_ENUM_ENTRY_LEN) {
            const std::string dev(&devices[d], strnlen(&devices[d], MOXXML_ENUM_ENTRY_LEN));
            char* end = nullptr;
            const long id = std::strtol(dev.c_str(), &end, 10);
            // The whole name must be a number from 20600 to 20699: "20601" is taken, while
            // "20601a", "20700" and an empty name are skipped. A number too large for long comes
            // back as the largest long and so falls outside the range too.
            if (end == dev.c_str() || *end != '\0' || id < 20600 || id > 20699) continue;
            const std::string key = "/root/server@" + srv + "/device@" + dev + "/info";
            char info[256] = {};
            const int ret = get_str(key.c_str(), info, sizeof info);
            // Unlike a missing device list, a device whose address cannot be read ends the search,
            // because it might have been the one looked for.
            if (ret != 0) {
                MMLOG(1, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)", ret, key.c_str(),
                      static_cast<int>(sizeof info));
                return MM_ERR_XML;
            }
            // The addresses are compared as text, so two spellings of the same address do not
            // match. The first match ends the search.
            if (std::strcmp(info, ip) == 0) {
                // The size stands for the caller's buffer and must be kept in step with it. A name
                // that does not fit is refused instead of cut, since a cut name could denote
                // another server.
                if (!cs::copy_field(hostname, 256, srv)) {
                    MMLOG(1, "hostname too long.(%s)", srv.c_str());
                    hostname[0] = '\0';
                    return MM_ERR_XML;
                }
                MMLOG(4, "Match ip=%s, hostname=%s.", ip, hostname);
                return 0;
            }
        }
    }
    MMLOG(4, "No match inputip(%s)", ip);
    return MM_ERR_XML;
}
