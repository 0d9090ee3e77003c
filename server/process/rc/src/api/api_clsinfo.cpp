// Cluster and server information (callback codes 16, 17, 41, 18, 35): configured values as
// they stand, the timeout ratio of the common segment, and a server's version asked of
// that server through the talk channel (the local one through the short-cut).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "shmnm.h"

namespace {

using rcapi::TraceBlock;
using rcapi::ValueList;

// Answers requests for cluster settings and server details by filling fixed records. Each public
// handler gives a frame template its record type and a fill function; the frame reloads the
// configuration, allocates the reply, runs the fill and passes any later error to fail_reply. The
// fills list configuration paths with their destinations in a ValueList and use the values only
// once read() has returned 0. The server frame also looks up the node state, which decides whether
// the server is asked for its version, and finally appends one record per device. A timeout ratio
// that cannot be had fails the whole cluster reply with RC_ERROR_SHM.
int ratio(uint32_t* dst) {
    int r = 0;
    int period = 0;
    if (int e = shmcm_getratio(&r, &period); e != 0) {
        RCTR(1, "shmcm_getratio() failed(%#x).", static_cast<unsigned>(e));
        return RC_ERROR_SHM;
    }
    *dst = static_cast<uint32_t>(r);
    return 0;
}

template <class T>
int cluster_frame(const char* func, void** out, int* outsize, int (*fill)(T* rec, TraceBlock* tb)) {
    // The trace block gets the handler's name through `func`, since __func__ in here would name
    // the template function instead.
    TraceBlock tb(__FILE__, func);
    // Cleared before anything can fail, so that the caller does not take a stale pointer for a
    // reply.
    if (out != nullptr) *out = nullptr;
    rcapi::reload_config();
    int ret = rcapi::alloc_reply(sizeof(T), out, outsize);
    // Runs only after a successful allocation, as it writes through *out. The error branch below
    // is also reached when the allocation itself failed.
    if (ret == 0) ret = fill(static_cast<T*>(*out), &tb);
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

int fill_cls(MOX_CLS_INFO* c, TraceBlock* tb) {
    ValueList v;
    v.text("/root/cluster/name", c->name, nullptr);
    // The last argument is the fallback for the setting; nullptr gives none.
    v.text("/root/cluster/comment", c->comment, "");
    v.num("/root/cluster/bootwait", &c->bootto, nullptr);
    v.num("/root/cluster/heartbeat/timeout", &c->hbto, nullptr);
    v.num("/root/cluster/heartbeat/interval", &c->hbitv, nullptr);
    // The call has to suit the width of the field: the ports in this record are 16 bits wide,
    // while fill_clsadd reads its ports with num.
    v.num16("/root/cluster/heartbeat/port/recv", &c->hbport, nullptr);
    v.num16("/root/cluster/api/port", &c->apiport, nullptr);
    v.num16("/root/cluster/trns/port", &c->trnport, nullptr);
    // No fallback here, whereas fill_cls_ex gives "0" for the same path, so codes 16 and 41 can
    // answer differently when the element is left out.
    v.num("/root/cluster/haltp", &c->stall, nullptr);
    if (int r = v.read()) return r;
    // The ratio is no configured value and so stays outside the list. If it fails, the settings
    // already read are given up with the reply.
    if (int r = ratio(&c->toratio)) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] comment: %s", c->comment);
    tb->out("  [o] bootto: %u", c->bootto);
    tb->out("  [o] hbto: %u", c->hbto);
    tb->out("  [o] hbitv: %u", c->hbitv);
    tb->out("  [o] hbport: %u", c->hbport);
    tb->out("  [o] apiport: %u", c->apiport);
    tb->out("  [o] trnport: %u", c->trnport);
    tb->out("  [o] stall: %d", c->stall);
    tb->out("  [o] toratio: %u", c->toratio);
    return 0;
}

// Works from the configuration alone; unlike the other two cluster fills it needs no ratio and so
// cannot fail on shared memory.
int fill_clsadd(MOX_CLSADD_INFO* c, TraceBlock* tb) {
    ValueList v;
    v.num("/root/cluster/api/timeout", &c->apito, nullptr);
    v.num("/root/cluster/heartbeat/khbport/recv", &c->lankhbport, nullptr);
    v.num("/root/vuvadi/http/port", &c->wmport, nullptr);
    v.num("/root/webalert/daemon/udpport", &c->alertport, nullptr);
    v.text("/root/haltp/method", c->method, nullptr);
    v.num("/root/cluster/downnotify", &c->notify, nullptr);
    v.num("/root/reg/rc/halt/count", &c->maxreboot, nullptr);
    v.num("/root/reg/rc/halt/reset", &c->resettime, nullptr);
    v.num("/root/cluster/delaywarn/heartbeat", &c->hbdelay, nullptr);
    v.num("/root/cluster/delaywarn/monitor", &c->mondelay, nullptr);
    v.text("/root/cluster/mail/address", c->mail, "");
    if (int r = v.read()) return r;
    tb->out("  [o] apito: %u", c->apito);
    tb->out("  [o] lankhbport: %u", c->lankhbport);
    tb->out("  [o] wmport: %u", c->wmport);
    tb->out("  [o] alertport: %u", c->alertport);
    tb->out("  [o] method: %s", c->method);
    tb->out("  [o] notify: %u", c->notify);
    tb->out("  [o] maxreboot: %u", c->maxreboot);
    tb->out("  [o] resettime: %u", c->resettime);
    tb->out("  [o] hbdelay: %u", c->hbdelay);
    tb->out("  [o] mondelay: %u", c->mondelay);
    tb->out("  [o] mail: %s", c->mail);
    return 0;
}

// Covers the fields of both fill_cls and fill_clsadd and adds more, so a change to a path they
// share has to be made here as well. The trace shows only a selection of the fields.
int fill_cls_ex(MOX_CLS_INFO_EX* c, TraceBlock* tb) {
    ValueList v;
    // Both candidate actions are read up front, because the method that decides between them
    // arrives in the same read().
    char halt[32] = "";
    char iofencing[32] = "";
    v.text("/root/cluster/name", c->name, nullptr);
    v.text("/root/cluster/comment", c->comment, "");
    v.num("/root/cluster/sysinfo/collect", &c->sysinfoflag, "0");
    v.num("/root/cluster/bootwait", &c->bootto, nullptr);
    v.num("/root/cluster/heartbeat/timeout", &c->hbto, nullptr);
    v.num("/root/cluster/heartbeat/interval", &c->hbitv, nullptr);
    v.num16("/root/cluster/heartbeat/port/recv", &c->hbport, nullptr);
    v.num16("/root/cluster/api/port", &c->apiport, nullptr);
    v.num16("/root/cluster/trns/port", &c->trnport, nullptr);
    v.num("/root/cluster/haltp", &c->stall, "0");
    v.num("/root/cluster/api/timeout", &c->apito, nullptr);
    v.num16("/root/cluster/heartbeat/khbport/recv", &c->lankhbport, nullptr);
    v.num16("/root/vuvadi/http/port", &c->wmport, nullptr);
    v.num16("/root/webalert/daemon/udpport", &c->alertport, nullptr);
    v.text("/root/haltp/method", c->method, "");
    v.text("/root/haltp/action", halt, "RESET");
    v.text("/root/haltp/iofencingaction", iofencing, "IOFENCING");
    v.num("/root/cluster/downnotify", &c->notify, nullptr);
    v.num("/root/reg/rc/halt/count", &c->maxreboot, nullptr);
    v.num("/root/reg/rc/halt/reset", &c->resettime, nullptr);
    v.text("/root/cluster/mail/address", c->mail, "");
    v.num("/root/cluster/delaywarn/heartbeat", &c->hbdelay, nullptr);
    v.num("/root/cluster/delaywarn/monitor", &c->mondelay, nullptr);
    v.num("/root/cluster/event/method", &c->logmethod, nullptr);
    v.num16("/root/cluster/event/port", &c->logport, nullptr);
    v.num("/root/haltp/term", &c->sigtermflag, nullptr);
    v.num("/root/haltp/usehb", &c->usehbflag, nullptr);
    v.num("/root/haltp/timeout", &c->monto, nullptr);
    v.num("/root/cluster/kv4400m/use", &c->usewnflag, "0");
    v.num("/root/cluster/exclusion/mount", &c->exclusion, nullptr);
    v.num("/root/cluster/altexec/use", &c->altexecflag, nullptr);
    if (int r = v.read()) return r;
    // Must stay after read(), which supplies the method. The match is exact and case-sensitive;
    // any other method takes the ordinary action. With neither method nor action configured,
    // method is "" and action becomes "RESET".
    rcapi::set_text(c->action,
                    std::strcmp(c->method, "ipmi(Tallmast Option)") == 0 ? iofencing : halt);
    if (int r = ratio(&c->toratio)) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] comment: %s", c->comment);
    tb->out("  [o] stall: %d", c->stall);
    tb->out("  [o] toratio: %u", c->toratio);
    tb->out("  [o] wmport: %u", c->wmport);
    tb->out("  [o] method: %s", c->method);
    tb->out("  [o] action: %s", c->action);
    tb->out("  [o] mail: %s", c->mail);
    return 0;
}

// Appends the server's devices behind the fixed record. No count is written, so a reader has to
// derive the number of devices from the reply size. On an error the partly grown reply is left for
// server_frame to dispose of.
int add_devices(const std::string& srv, void** out, int* outsize, TraceBlock* tb) {
    std::string path = "/root/server@" + srv + "/device";
    std::vector<std::string> devs;
    int ret = rc_enum_names(path.c_str(), &devs);
    // A shortage of memory keeps its own code; other failures, and a server without a single
    // device, become RC_ERROR_XML.
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 || devs.empty()) {
        if (ret == 4) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), 4u);
        return RC_ERROR_XML;
    }
    for (const std::string& d : devs) {
        // The old reply size is the offset of the new entry, so it is taken before growing. The
        // first device lands at sizeof(T) of the frame's record, the second one
        // sizeof(MOX_DEV_INFO) further on.
        size_t at = static_cast<size_t>(*outsize);
        if (int r = rcapi::grow_reply(sizeof(MOX_DEV_INFO), out, outsize)) return r;
        // Filled as a local and copied in by offset: growing may move the reply, and the offset
        // need not be aligned for this type.
        MOX_DEV_INFO dev{};
        ValueList v;
        // For server s1 and device 1 this gives "/root/server@s1/device@1", to which the setting
        // names are added.
        std::string base = path + "@" + d;
        v.text(base + "/type", dev.type, nullptr);
        v.text(base + "/info", dev.info, nullptr);
        v.text(base + "/extend", dev.extend, "");
        if (int r = v.read()) return r;
        // The id is the element's name in the configuration, not a value below it, so it has to be
        // converted from text.
        if (!rcapi::parse_devid(d, &dev.devid)) {
            RCTR(1, "devid(%s) failed.", d.c_str());
            return RC_ERROR_OTHER;
        }
        std::memcpy(static_cast<char*>(*out) + at, &dev, sizeof dev);
        tb->out("  [o] dev: %s %u %s", dev.type, dev.devid, dev.info);
    }
    return 0;
}

// The server request frame shared by codes 18 and 35; `fill` fills the fixed part.
template <class T>
int server_frame(const char* func, void* in, int insize, void** out, int* outsize,
                 int (*fill)(const char* name, int nodestat, T* rec, TraceBlock* tb)) {
    TraceBlock tb(__FILE__, func);
    if (out != nullptr) *out = nullptr;
    char name[256];
    // A bad request ends here, before the configuration is reloaded or anything is allocated.
    if (!rcapi::request_name(in, insize, name)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", name);
    rcapi::reload_config();
    // Still ahead of the allocation, so the error code goes back unchanged and there is no reply
    // to dispose of.
    if (int r = rc_gmint_chgsrvtype(name, nullptr); r != 0) return tb.done(r);
    int ret = rcapi::alloc_reply(sizeof(T), out, outsize);
    if (ret == 0) {
        // Kept local to this block; the later steps take *out afresh, since the reply may move
        // when it grows.
        T* rec = static_cast<T*>(*out);
        rcapi::set_text(rec->name, name);
        ValueList v;
        v.text(std::string("/root/server@") + name + "/comment", rec->comment, "");
        v.num(std::string("/root/server@") + name + "/priority", &rec->index, nullptr);
        ret = v.read();
    }
    int stat = 0;
    if (ret == 0) {
        // Fetched before the fill, which needs the state to decide whether to contact the server.
        if (int e = shmnm_getnodestat(name, &stat); e != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(e));
            ret = RC_ERROR_SHM;
        }
    }
    if (ret == 0) ret = fill(name, stat, static_cast<T*>(*out), &tb);
    // Has to come last: it enlarges the reply, after which a record pointer obtained earlier may
    // no longer be valid.
    if (ret == 0) ret = add_devices(name, out, outsize, &tb);
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

// Asks the server for a version record; an offline or silent server leaves it zero.
template <class Rep>
void ask_version(const char* name, int nodestat, int subcode, Rep* rep) {
    // Zeroed first so that the early return for an offline server already leaves an empty record.
    std::memset(rep, 0, sizeof *rep);
    if (nodestat == 2) return;
    RC_TALKDAT req{subcode};
    int size = sizeof *rep;
    // A failed call may have written part of the record, hence the second clearing. The failure is
    // not passed on: the request still succeeds, with empty version texts.
    if (rc_apiclw_rc_talk(name, &req, sizeof req, rep, &size) != 0)
        std::memset(rep, 0, sizeof *rep);
}

int fill_srv(const char* name, int stat, MOX_SRV_INFO* rec, TraceBlock* tb) {
    RC_TALKDAT_GET_VER_OUT ver;
    ask_version(name, stat, RC_TALK_GET_VER, &ver);
    // The received field may fill all 16 bytes without a NUL; strnlen then stops at 16 instead of
    // running on into the next field.
    rcapi::set_text(rec->version, std::string(ver.version, strnlen(ver.version, 16)));
    rcapi::set_text(rec->edition, std::string(ver.edition, strnlen(ver.edition, 16)));
    tb->out("  [o] name: %s", rec->name);
    tb->out("  [o] comment: %s", rec->comment);
    tb->out("  [o] version: %s", rec->version);
    tb->out("  [o] edition: %s", rec->edition);
    tb->out("  [o] index: %u", rec->index);
    return 0;
}

int fill_srv_ex(const char* name, int stat, MOX_SRV_INFO_EX* rec, TraceBlock* tb) {
    RC_TALKDAT_GET_VER_EX_OUT ver;
    ask_version(name, stat, RC_TALK_GET_VER_EX, &ver);
    // The same bounded copy as in fill_srv, with the limit taken from each field's own size.
    auto text = [](const char* f, size_t n) { return std::string(f, strnlen(f, n)); };
    rcapi::set_text(rec->version, text(ver.version, sizeof ver.version));
    rcapi::set_text(rec->edition, text(ver.edition, sizeof ver.edition));
    rcapi::set_text(rec->path, text(ver.instpath, sizeof ver.instpath));
    rcapi::set_text(rec->ostype, text(ver.ostype, sizeof ver.ostype));
    rcapi::set_text(rec->product, text(ver.product, sizeof ver.product));
    std::string path = std::string("/root/server@") + name + "/virtual";
    int vm = 0;
    int size = sizeof vm;
    // Read directly and not through a ValueList, so that a failure does not fail the request: it
    // is traced at level 8, not 1, and the server counts as not virtual.
    if (int e = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &vm, &size); e != 0) {
        RCTR(8, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(e));
        vm = 0;
    }
    rec->vmflag = vm;
    tb->out("  [o] name: %s", rec->name);
    tb->out("  [o] comment: %s", rec->comment);
    tb->out("  [o] vmflag: %d", rec->vmflag);
    tb->out("  [o] version: %s", rec->version);
    tb->out("  [o] edition: %s", rec->edition);
    tb->out("  [o] path: %s", rec->path);
    tb->out("  [o] ostype: %s", rec->ostype);
    tb->out("  [o] index: %u", rec->index);
    tb->out("  [o] product: %s", rec->product);
    return 0;
}

}  // namespace

// The request data is ignored, as there is only one cluster to describe; the same holds for codes
// 17 and 41.
int rc_api_get_mox_info(void*, int, void** out, int* outsize) {
    return cluster_frame<MOX_CLS_INFO>(__func__, out, outsize, fill_cls);
}

int rc_api_get_moxadd_info(void*, int, void** out, int* outsize) {
    return cluster_frame<MOX_CLSADD_INFO>(__func__, out, outsize, fill_clsadd);
}

int rc_api_get_mox_info_ex(void*, int, void** out, int* outsize) {
    return cluster_frame<MOX_CLS_INFO_EX>(__func__, out, outsize, fill_cls_ex);
}

// The record type also decides where the device list begins, so replies to codes 18 and 35 cannot
// be read with each other's struct.
int rc_api_get_srv_info(void* in, int insize, void** out, int* outsize) {
    return server_frame<MOX_SRV_INFO>(__func__, in, insize, out, outsize, fill_srv);
}

int rc_api_get_srv_info_ex(void* in, int insize, void** out, int* outsize) {
    return server_frame<MOX_SRV_INFO_EX>(__func__, in, insize, out, outsize, fill_srv_ex);
}
