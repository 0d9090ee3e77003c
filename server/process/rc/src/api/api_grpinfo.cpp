// Group and resource information (callback codes 19 and 20): a group's settings with its
// migration flag and failover order, and a resource's common settings and dependencies
// together with the settings of its type, built by one handler per resource type.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"

namespace {

using rcapi::TraceBlock;
using rcapi::ValueList;

using rcapi::cfg_path;
using rcapi::read_int;

// 1 when at least one vm resource was checked and none lacks its type's migration bit.
int migration_flag(const std::string& grp, uint32_t* flag) {
    *flag = 0;
    // Members are listed as "type@name", the same form that the paths under /root/resource take,
    // so each can be put into them whole.
    std::string path = cfg_path("/root/group@%s/resource", grp);
    std::vector<std::string> members;
    int ret = rc_enum_names(path.c_str(), &members);
    // Code 4 is taken as "nothing listed": a group without resources succeeds with the flag at 0.
    if (ret == 4) return 0;
    if (ret != 0) return RC_ERROR_XML;
    for (const std::string& m : members) {
        size_t at = m.find('@');
        if (at == std::string::npos) {
            RCTR(2, "type failed(%s).", m.c_str());
            continue;
        }
        if (m.substr(0, at) != "vm") continue;
        // The part after the "@" must have 1 to 31 characters: "vm@vm1" has 6 - 2 - 1 = 3. Other
        // lengths are traced and skipped, without failing the request.
        size_t len = m.size() - at - 1;
        if (len == 0 || len > 31) {
            RCTR(2, "rscname failed(%s).", m.c_str());
            continue;
        }
        int migration = 0;
        int vmtype = 0;
        // A vm whose settings cannot be read is left out of the decision; it neither sets nor
        // clears the flag.
        if (read_int(cfg_path("/root/resource/%s/parameters/migration", m), &migration, 2) != 0 ||
            read_int(cfg_path("/root/resource/%s/parameters/vmtype", m), &vmtype, 2) != 0)
            continue;
        // The vm type picks the bit: type 3 gives mask 8, so a migration value of 10 (8 + 2)
        // passes and 7 does not. The "& 31" keeps the shift within the 32 bits, since a larger
        // shift is undefined.
        uint32_t mask = 1u << (static_cast<unsigned>(vmtype) & 31u);
        if ((static_cast<uint32_t>(migration) & mask) != mask) {
            *flag = 0;
            // One vm without its bit decides for the whole group, whatever the earlier ones gave,
            // so the rest need no look.
            return 0;
        }
        *flag = 1;
    }
    return 0;
}

// Entry k of the policy is the id of the server whose failover order is k.
int failover_order(const std::string& grp, std::vector<uint32_t>* policy) {
    std::string ppath = cfg_path("/root/group@%s/policy", grp);
    std::vector<std::string> listed;
    int ret = rc_enum_names(ppath.c_str(), &listed);
    // A missing policy, an empty list and a list whose first name is empty all mean that every
    // server may run the group. Other errors end the request.
    bool all = ret == 4 || (ret == 0 && (listed.empty() || listed[0].empty()));
    if (ret != 0 && !all) return RC_ERROR_XML;
    if (all) {
        RCTR(8, "xmllib_enum_value(%s) failed(%#x).", ppath.c_str(), static_cast<unsigned>(ret));
        RCTR(8, "policy is all servers.");
        if (rc_enum_names("/root/server", &listed) != 0) return RC_ERROR_XML;
    }
    // 0xFFFFFFFF marks a place not yet taken, which is how a duplicate order is found below.
    policy->assign(listed.size(), 0xFFFFFFFFu);
    for (const std::string& s : listed) {
        // Without a policy of its own, the group takes the servers' general priorities as its
        // order, so these must meet the same range and uniqueness rules.
        std::string opath = all ? cfg_path("/root/server@%s/priority", s)
                                : cfg_path("/root/group@%s/policy@%s/order", grp, s);
        int order = 0;
        if (read_int(opath, &order, 1) != 0) return RC_ERROR_XML;
        // Orders run from 0 to n - 1 for n servers. Together with the duplicate check this leaves
        // no gap: n servers with distinct orders in that range fill all n places. With two
        // servers, orders 0 and 1 pass and 0 and 2 fail.
        if (order < 0 || static_cast<size_t>(order) >= listed.size()) {
            RCTR(1, "%s invalid(%d).", opath.c_str(), order);
            return RC_ERROR_XML;
        }
        int id = 0;
        if (int r = rc_gmint_chgsrvid(s.c_str(), &id)) return r;
        if ((*policy)[static_cast<size_t>(order)] != 0xFFFFFFFFu) {
            RCTR(1, "order(%s) dup(%d).", s.c_str(), order);
            return RC_ERROR_XML;
        }
        (*policy)[static_cast<size_t>(order)] = static_cast<uint32_t>(id);
    }
    return 0;
}

// Called through name_request, which frees a partly built reply on failure; that is why each step
// can simply return its code. The fixed record is built in the local `g` and copied to the reply
// once the final size is known.
int group_info(const char* name, void** out, int* outsize, TraceBlock* tb) {
    // Only the return code matters here, so no place for the type is given. A failed lookup ends
    // the request before anything is allocated.
    if (int r = rc_gmint_chggrptype(name, nullptr)) return r;
    if (int r = rcapi::alloc_reply(sizeof(MOX_GRP_INFO), out, outsize)) return r;
    MOX_GRP_INFO g{};
    rcapi::set_text(g.name, name);
    std::string base = cfg_path("/root/group@%s", name);
    ValueList v;
    v.text(base + "/type", g.type, nullptr);
    v.text(base + "/comment", g.comment, "");
    v.num(base + "/failover", &g.failover, nullptr);
    v.num(base + "/forcestart", &g.forcestart, "0");
    v.num(base + "/start", &g.start, nullptr);
    v.num(base + "/exclusive", &g.exclusive, nullptr);
    v.num(base + "/failback", &g.failback, nullptr);
    if (int r = v.read()) return r;
    // Needs g.type, so it must follow v.read(). Groups of other types keep the 0 that `g` started
    // with.
    if (std::strcmp(g.type, "virtualmachine") == 0)
        if (int r = migration_flag(name, &g.migflag)) return r;
    std::vector<uint32_t> policy;
    if (int r = failover_order(name, &policy)) return r;
    // The server ids follow the fixed record directly, 4 bytes each: three servers add 12 bytes,
    // and `*outsize` grows to match. The block may move here, so both copies into it come
    // afterwards.
    if (int r = rcapi::grow_reply(policy.size() * 4, out, outsize)) return r;
    std::memcpy(*out, &g, sizeof g);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!policy.empty())
        std::memcpy(static_cast<char*>(*out) + sizeof g, policy.data(), policy.size() * 4);
    tb->out("  [o] name: %s", g.name);
    tb->out("  [o] type: %s", g.type);
    tb->out("  [o] comment: %s", g.comment);
    tb->out("  [o] failover: %u", g.failover);
    tb->out("  [o] migflag: %u", g.migflag);
    tb->out("  [o] forcestart: %u", g.forcestart);
    tb->out("  [o] start: %u", g.start);
    tb->out("  [o] exclusive: %u", g.exclusive);
    tb->out("  [o] failback: %u", g.failback);
    for (size_t i = 0; i < policy.size(); ++i)
        tb->out("  [o] policy[%d]: %u", static_cast<int>(i), policy[i]);
    return 0;
}

// The mount and unmount settings shared by disk, nas, vxvol and md. The fields are passed one by
// one because each record type holds its own. Nothing is read yet: the references go into the list
// as addresses and must stay valid until its read().
void mount_values(const std::string& base, char (&pt)[1024], char (&opt)[1024], uint32_t* retry,
                  uint32_t* to, uint32_t* uretry, uint32_t* uto, char (&uact)[16], ValueList* v) {
    v->text(base + "/mount/point", pt, nullptr);
    v->text(base + "/mount/option", opt, nullptr);
    v->num(base + "/mount/retry", retry, nullptr);
    v->num(base + "/mount/timeout", to, nullptr);
    v->num(base + "/umount/retry", uretry, nullptr);
    v->num(base + "/umount/timeout", uto, nullptr);
    v->text(base + "/umount/action", uact, nullptr);
}

// Like the other *_values functions, this runs inside type_frame, which has already allocated the
// record in the reply and calls read() afterwards. It must therefore only queue values; fields of
// `r` still hold zeros here.
void disk_values(const std::string& n, MOX_DISK_INFO* r, ValueList* v) {
    std::string b = "/root/resource/disk@" + n;
    v->text(b + "/device", r->device, nullptr);
    v->text(b + "/fs", r->fs, nullptr);
    v->text(b + "/disktype", r->type, nullptr);
    mount_values(b, r->mntpoint, r->mntopt, &r->mntretry, &r->mntto, &r->umntretry, &r->umntto,
                 r->umntact, v);
    v->text(b + "/fsck/option", r->fsckopt, nullptr);
    v->num(b + "/fsck/timeout", &r->fsckto, nullptr);
}

// The timeouts sit together under "/timeout" and not beside the scripts they belong to: "start"
// goes with the activation path, "stop" with the deactivation path.
void exec_values(const std::string& n, MOX_EXEC_INFO* r, ValueList* v) {
    std::string b = "/root/resource/exec@" + n;
    v->text(b + "/act/path", r->actpath, nullptr);
    v->num(b + "/act/sync", &r->actsync, nullptr);
    v->num(b + "/timeout/start", &r->actto, nullptr);
    v->text(b + "/deact/path", r->deactpath, nullptr);
    v->num(b + "/deact/sync", &r->deactsync, nullptr);
    v->num(b + "/timeout/stop", &r->deactto, nullptr);
    v->text(b + "/userlog", r->output, nullptr);
}

void fip_values(const std::string& n, MOX_FIP_INFO* r, ValueList* v) {
    std::string b = "/root/resource/fip@" + n;
    v->text(b + "/ip", r->ip, nullptr);
    v->num(b + "/ping/timeout", &r->pingto, nullptr);
}

// Mounted like a disk but without fsck settings; instead it has a ping timeout, as fip does.
void nas_values(const std::string& n, MOX_NAS_INFO* r, ValueList* v) {
    std::string b = "/root/resource/nas@" + n;
    v->text(b + "/server", r->hostname, nullptr);
    v->text(b + "/share", r->sharename, nullptr);
    v->text(b + "/fs", r->fs, nullptr);
    mount_values(b, r->mntpoint, r->mntopt, &r->mntretry, &r->mntto, &r->umntretry, &r->umntto,
                 r->umntact, v);
    v->num(b + "/ping/timeout", &r->pingto, nullptr);
}

void raw_values(const std::string& n, MOX_RAW_INFO* r, ValueList* v) {
    std::string b = "/root/resource/raw@" + n;
    v->text(b + "/device", r->device, nullptr);
    v->text(b + "/disktype", r->type, nullptr);
    v->text(b + "/rawdevice", r->rawdevice, nullptr);
}

// Both import switches are integers in the configuration and are passed on as numbers, without a
// check of their range.
void vxdg_values(const std::string& n, MOX_VXDG_INFO* r, ValueList* v) {
    std::string b = "/root/resource/vxdg@" + n;
    v->text(b + "/diskgrp", r->diskgrp, nullptr);
    v->num(b + "/cmd/import/clear", &r->clear, nullptr);
    v->num(b + "/cmd/import/force", &r->force, nullptr);
}

void vxvol_values(const std::string& n, MOX_VXVOL_INFO* r, ValueList* v) {
    std::string b = "/root/resource/vxvol@" + n;
    v->text(b + "/device", r->device, nullptr);
    v->text(b + "/rawdevice", r->rawdevice, nullptr);
    v->text(b + "/fs", r->fs, nullptr);
    mount_values(b, r->mntpoint, r->mntopt, &r->mntretry, &r->mntto, &r->umntretry, &r->umntto,
                 r->umntact, v);
    v->text(b + "/fsck/option", r->fsckopt, nullptr);
    v->num(b + "/fsck/timeout", &r->fsckto, nullptr);
}

// Fills all but the mirror connect part. The number of connects and their texts depend on other
// lists in the configuration, so mirror_connects adds them once this record has been read.
void md_values(const std::string& n, MOX_MD_INFO* r, ValueList* v) {
    std::string b = "/root/resource/md@" + n;
    // The port field is 16 bits wide while the library reads an int, so the value goes through a
    // local and is narrowed in read().
    v->num16(b + "/port", &r->port, nullptr);
    v->text(b + "/fs", r->fs, nullptr);
    v->text(b + "/diskdev/path", r->diskname, nullptr);
    v->text(b + "/diskdev/cppath", r->cppath, nullptr);
    v->text(b + "/diskdev/dppath", r->dppath, nullptr);
    v->text(b + "/nmppath", r->nmppath, nullptr);
    mount_values(b, r->mntpoint, r->mntopt, &r->mntretry, &r->mntto, &r->umntretry, &r->umntto,
                 r->umntact, v);
    v->text(b + "/fsck/option", r->fsckopt, nullptr);
    v->num(b + "/fsck/timeout", &r->fsckto, nullptr);
}

}  // namespace

namespace rcapi {

int mirror_connect(const std::string& dev, std::string* text) {
    std::vector<std::string> names;
    if (int e = rc_enum_names("/root/server", &names); e != 0 || names.empty()) {
        // The enumeration succeeded but gave no server; the trace reports this with code 4, the
        // same code that failover_order takes as an empty result.
        if (e == 0) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", 4u);
        return RC_ERROR_XML;
    }
    std::vector<Work> servers;
    for (const std::string& s : names) {
        int pri = 0;
        // One server without a readable priority fails the whole text, since its place in the
        // order would be unknown.
        if (read_int(cfg_path("/root/server@%s/priority", s), &pri, 1) != 0) return RC_ERROR_XML;
        servers.push_back({pri, s});
    }
    sort_work(&servers);
    // Clears what the caller passed in, because the separator test below relies on an empty start.
    // Addresses "a1" and "a2" give "a1|a2", with the server of the smaller priority value first.
    text->clear();
    for (const Work& s : servers) {
        char info[1024] = "";
        std::string p = "/root/server@" + s.name + "/device@" + dev + "/info";
        if (int e = rc_get_str(p.c_str(), info, sizeof info); e != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", p.c_str(), static_cast<unsigned>(e));
            return RC_ERROR_XML;
        }
        if (!text->empty()) *text += "|";
        *text += info;
    }
    // A text that is too long is refused, not cut, because a cut would drop or damage the address
    // of the last servers. 107 characters still pass, 108 do not.
    if (text->size() > 107) {
        RCTR(1, "mirror connect text too long(%d).", static_cast<int>(text->size()));
        return RC_ERROR_XML;
    }
    return 0;
}

}  // namespace rcapi

namespace {

// The mirror connect texts: per network device, its address on every server.
int mirror_connects(const std::string& n, MOX_MD_INFO* r) {
    std::string b = "/root/resource/md@" + n;
    std::vector<std::string> netdevs;
    // An md resource needs at least one network device, so here an empty list is an error, unlike
    // the empty resource list in migration_flag.
    if (rc_enum_names((b + "/netdev").c_str(), &netdevs) != 0 || netdevs.empty())
        return RC_ERROR_XML;
    size_t num = netdevs.size();
    // The limit applies before priorities are read: with 10 devices listed, numbers 0 to 7 are
    // kept and 8 and 9 dropped, whatever their priority.
    if (num > 8) {
        RCTR(2, "number of device is over the maximum. (num=%d max=%d)", static_cast<int>(num), 8);
        num = 8;
    }
    r->mdcnum = static_cast<uint32_t>(num);
    std::vector<rcapi::Work> devs;
    for (size_t k = 0; k < num; ++k) {
        int pri = 0;
        int dev = 0;
        // The enumerated names serve only for the count. The entries are addressed by number, so
        // they must be numbered from 0 without gaps; a missing number fails the request.
        std::string p = b + "/netdev@" + std::to_string(k);
        if (read_int(p + "/priority", &pri, 1) != 0 || read_int(p + "/device", &dev, 1) != 0)
            return RC_ERROR_XML;
        // `name` carries the device number as decimal text, the form in which mirror_connect puts
        // it into the server's device path.
        devs.push_back({pri, std::to_string(dev)});
    }
    rcapi::sort_work(&devs);
    for (size_t k = 0; k < devs.size(); ++k) {
        std::string text;
        if (int e = rcapi::mirror_connect(devs[k].name, &text)) return e;
        // Slot k holds the device with the k-th smallest priority, which need not be netdev@k:
        // priorities 2 and 1 for netdev 0 and 1 put netdev 1 into slot 0.
        rcapi::set_text(r->mdc[k], text);
    }
    return 0;
}

// Ties a resource type, as rc_gmint_chgrsctype writes it, to the handler that builds the reply for
// that type.
struct TypeHandler {
    const char* type;
    PRCCTLCALLBACK handler;
};

// resource_info can only answer for the types in this table; others end in RC_ERROR_OTHER. A
// handler added here must reply with a record that starts with MOX_RSC_INFO, because resource_info
// writes the common settings there.
const TypeHandler kTypes[] = {
    {"disk", rc_api_get_disk_info}, {"exec", rc_api_get_exec_info},   {"fip", rc_api_get_fip_info},
    {"nas", rc_api_get_nas_info},   {"raw", rc_api_get_raw_info},     {"md", rc_api_get_md_info},
    {"vxdg", rc_api_get_vxdg_info}, {"vxvol", rc_api_get_vxvol_info},
};

// Works in two passes over one reply: the type's handler allocates the record and fills its own
// settings, then the common part at its start is filled here. The order matters, since there is no
// block to write into before the handler has run.
int resource_info(const char* name, void** out, int* outsize, TraceBlock* tb) {
    char type[32] = "";
    char grp[32] = "";
    if (int r = rc_gmint_chgrsctype(name, type, grp)) return r;
    const TypeHandler* h = nullptr;
    for (const TypeHandler& t : kTypes)
        if (std::strcmp(t.type, type) == 0) h = &t;
    if (h == nullptr) {
        RCTR(1, "resource type is invalid. (%s)", type);
        return RC_ERROR_OTHER;
    }
    // The name is sent as a request of its own, with its NUL counted in the size. The handler runs
    // a full type_frame and so writes a trace block separate from the one in `tb`. If it fails it
    // has already cleared the reply, and the later fail_reply in name_request finds nothing left
    // to free.
    if (int r = h->handler(const_cast<char*>(name), static_cast<int>(std::strlen(name)) + 1, out,
                           outsize))
        return r;
    // The cast relies on each type's record having the common record as its first member.
    auto* c = static_cast<MOX_RSC_INFO*>(*out);
    rcapi::set_text(c->name, name);
    rcapi::set_text(c->type, type);
    std::string b = cfg_path("/root/resource/%s@%s", type, name);
    ValueList v;
    v.text(b + "/comment", c->comment, "");
    v.num(b + "/act/retry", &c->actretry, nullptr);
    v.num(b + "/act/fo", &c->actfo, nullptr);
    v.num(b + "/act/action", &c->actaction, nullptr);
    v.num(b + "/deact/retry", &c->deactretry, nullptr);
    v.num(b + "/deact/action", &c->deactaction, nullptr);
    // Class and icon belong to the type, not to the single resource: for a disk the path is
    // "/root/disk/class". Both have defaults, so a type need not set them.
    v.num(cfg_path("/root/%s/class", type), &c->class_, "0");
    v.num(b + "/paramnum", &c->paramnum, "0");
    v.num(cfg_path("/root/%s/icon", type), &c->icon, "128");
    if (int r = v.read()) return r;
    // The group found by the type lookup above is needed here, as dependencies are looked up per
    // group and resource.
    if (int r = rcapi::rsc_depends(grp, name, c->depends)) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] type: %s", c->type);
    tb->out("  [o] comment: %s", c->comment);
    tb->out("  [o] depends: %s", c->depends);
    return 0;
}

}  // namespace

// __FILE__ and __func__ are taken here and passed down, so the trace block carries this handler's
// name and not that of the shared frame.
int rc_api_get_grp_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, group_info);
}

int rc_api_get_rsc_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, resource_info);
}

// This and the other type handlers go straight to type_frame, which does not reload the
// configuration. When called from resource_info they read what name_request has just reloaded;
// when called directly they read what is loaded at that time.
int rc_api_get_disk_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_DISK_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                            disk_values);
}

int rc_api_get_exec_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_EXEC_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                            exec_values);
}

int rc_api_get_fip_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_FIP_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                           fip_values);
}

int rc_api_get_nas_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_NAS_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                           nas_values);
}

int rc_api_get_raw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_RAW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                           raw_values);
}

int rc_api_get_vxdg_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_VXDG_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                            vxdg_values);
}

int rc_api_get_vxvol_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_VXVOL_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                             vxvol_values);
}

// The only type handler with a second step after the frame, because the mirror connects need
// several lookups that a single value list cannot express.
int rc_api_get_md_info(void* in, int insize, void** out, int* outsize) {
    int ret =
        rcapi::type_frame<MOX_MD_INFO>(__FILE__, __func__, in, insize, out, outsize, md_values);
    if (ret != 0) return ret;
    char name[256];
    // The result can be ignored: type_frame has already accepted the same bytes through the same
    // check.
    rcapi::request_name(in, insize, name);
    // The frame has finished successfully by now and will not clean up, so a failure here must
    // release the reply itself. Its trace block is also written already and does not show this
    // code.
    if (int r = mirror_connects(name, static_cast<MOX_MD_INFO*>(*out)))
        return rcapi::fail_reply(r, out, outsize);
    return 0;
}
