// The outside-clusterware group segment: named groups registered by an outside
// database clusterware, the process that registered each, and per group and server a
// member id with a public and a private data block. Exists only when the linkage is
// configured. Writers serialise on critical section 38; readers take no lock.
// The node-membership provider fetches these functions by name with dlsym.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "cs_enum.h"
#include "ipc_modules.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shm_text.h"

namespace moxipc {
namespace {

constexpr ModuleDesc kShmosmDesc{
    "shmosm",
    "src/shmosm",
    "shmosm.key",
    'n',
    kOcwIpcMode,
    {SHMOSM_ERR_NOTINIT, SHMOSM_ERR_XMLINIT, SHMOSM_ERR_FTOK, SHMOSM_ERR_SHMGET, SHMOSM_ERR_SHMAT,
     SHMOSM_ERR_SETTINGS, SHMOSM_ERR_LOADCONF, SHMOSM_ERR_LOCK, SHMOSM_ERR_KEYF, SHMOSM_ERR_KEYDIR,
     SHMOSM_ERR_KEYFILE, SHMOSM_ERR_POLICY, SHMOSM_ERR_IPATH}};

constexpr int kDefaultGroups = 32;
constexpr int kDefaultServers = 32;

uint64_t osm_bytes(int64_t groups, int64_t members) {
    return sizeof(shm_osm_head) + static_cast<uint64_t>(groups) * sizeof(shm_osm_grp) +
           static_cast<uint64_t>(groups * members) * sizeof(shm_osm_mem);
}

class ShmosmModule final : public TypedModule<shmosm_info> {
  public:
    ShmosmModule() : TypedModule(kShmosmDesc, Kind::segment) {}
    shm_osm_head* head() const { return static_cast<shm_osm_head*>(base_); }
    shm_osm_grp* group(int gid) const { return groups_ + gid; }
    shm_osm_mem* member(int gid, int svid) const { return members_ + gid * maxmem_ + svid; }
    int maxgrp() const { return maxgrp_; }
    int maxmem() const { return maxmem_; }

  protected:
    int loadinfo(shmosm_info& info, bool creating) override {
        return shmosm_loadinfo(&info, creating ? 1 : 0);
    }
    int createkeyf(shmosm_info& info) override { return shmosm_createkeyf(&info); }
    size_t segment_size(const void* info) const override {
        auto* i = static_cast<const shmosm_info*>(info);
        return static_cast<size_t>(osm_bytes(i->maxgrp, i->maxmem));
    }
    void init_contents(bool fresh, const void* info) override {
        auto* i = static_cast<const shmosm_info*>(info);
        shm_osm_head* h = head();
        if (fresh) {
            auto* mem =
                reinterpret_cast<shm_osm_mem*>(reinterpret_cast<char*>(h) + sizeof(shm_osm_head) +
                                               i->maxgrp * sizeof(shm_osm_grp));
            for (int k = 0; k < i->maxgrp * i->maxmem; ++k) mem[k].mid = -1;
        }
        h->maxgrp = i->maxgrp;
        h->maxmem = i->maxmem;
        h->cursrvnum = i->cursrvnum;
    }
    void set_pointers(const void* info) override {
        auto* i = static_cast<const shmosm_info*>(info);
        maxgrp_ = i->maxgrp;
        maxmem_ = i->maxmem;
        char* base = static_cast<char*>(base_);
        groups_ = reinterpret_cast<shm_osm_grp*>(base + sizeof(shm_osm_head));
        members_ = reinterpret_cast<shm_osm_mem*>(base + sizeof(shm_osm_head) +
                                                  maxgrp_ * sizeof(shm_osm_grp));
    }
    void clear_pointers() override {
        groups_ = nullptr;
        members_ = nullptr;
        maxgrp_ = maxmem_ = 0;
    }
    // No segment under the key: the linkage is not in use on this server.
    int attach_get_failed(int err) const override {
        return err == ENOENT ? SHMOSM_ERR_NOSEG : SHMOSM_ERR_SHMGET;
    }

  private:
    shm_osm_grp* groups_ = nullptr;
    shm_osm_mem* members_ = nullptr;
    int maxgrp_ = 0;
    int maxmem_ = 0;
};

}  // namespace

ShmosmModule& osm_module() {
    static ShmosmModule m;
    return m;
}

ObjectModule& shmosm_module() {
    return osm_module();
}

}  // namespace moxipc

namespace {

using moxipc::kError;
using moxipc::Trace;

moxipc::ModuleLog& osmlog() {
    return moxipc::osm_module().log();
}
moxipc::ShmosmModule& osm() {
    return moxipc::osm_module();
}

int fail(Trace& trace, int rc, const char* text) {
    IPC_LOG(osmlog(), kError, "%s", text);
    return trace.ret(rc, __LINE__);
}

// Groups in use as this process sees them, kept inside its own table.
int groups_in_use() {
    int cur = osm().head()->curgrpnum;
    if (cur < 0) return 0;
    return cur > osm().maxgrp() ? osm().maxgrp() : cur;
}

bool bad_gid(int gid) {
    return gid < 0 || gid >= osm().maxgrp();
}
bool bad_svid(int svid) {
    return svid < 0 || svid >= osm().maxmem();
}

// Returns 0 when both ids lie in the tables, else logs and returns 17.
int check_ids(int gid, int svid) {
    if (bad_gid(gid)) {
        IPC_LOG(osmlog(), kError, "invalid grpid");
        return SHMOSM_ERR_RANGE;
    }
    if (bad_svid(svid)) {
        IPC_LOG(osmlog(), kError, "invalid svid");
        return SHMOSM_ERR_RANGE;
    }
    return 0;
}

// Critical section 38 held for one write.
// A process outside the cluster's daemons (the clusterware's membership provider) writes
// here without having attached the cluster's semaphore set: the section then attaches it
// for the one write and lets it go again.
class WriteSection {
  public:
    WriteSection() : rc_(sem_entercrit_shmosm()) {
        if (rc_ == SEM_ERR_NOTINIT && sem_attach() == 0) {
            attached_ = true;
            rc_ = sem_entercrit_shmosm();
        }
    }
    ~WriteSection() {
        if (rc_ == 0) sem_leavecrit_shmosm();
        if (attached_) sem_detach();
    }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;
    bool held() const { return rc_ == 0; }
    // Nothing is written without the section.
    int refuse(Trace& trace) const {
        IPC_LOG(osmlog(), kError, "sem_entercrit_shmosm() failed(ret:%d)", rc_);
        return trace.ret(SHMOSM_ERR_CRIT, __LINE__);
    }

  private:
    int rc_;
    bool attached_ = false;
};

int count_servers(shmosm_info* info) {
    const char* path = "/root/server";
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        IPC_LOG(osmlog(), kError, "xmllib_enum_value(%s) failed(ret:%d)", path, rc);
        return SHMOSM_ERR_ENUM;
    }
    std::vector<char> names;
    try {
        rc = cs::read_enumeration(path, &names, &size);
    } catch (const std::bad_alloc&) {
        IPC_LOG(osmlog(), kError, "calloc(%d) failed(%d).", size, ENOMEM);
        return SHMOSM_ERR_NOMEM;
    }
    if (rc != MOX_XMLERR_SUCCESS) {
        IPC_LOG(osmlog(), kError, "xmllib_enum_value(%s) failed(ret:%d)", path, rc);
        return SHMOSM_ERR_ENUM;
    }
    info->cursrvnum = size / MOXXML_ENUM_ENTRY_LEN;
    return 0;
}

int get_data(const char* func, int gid, int svid, void* buf, int* size, bool pub) {
    Trace trace(osmlog(), func, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (int rc = check_ids(gid, svid); rc != 0) return trace.ret(rc, __LINE__);
    if (size == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    shm_osm_mem* mem = osm().member(gid, svid);
    const int width = pub ? SHMOSM_PUBDATA_LEN : SHMOSM_PRIDATA_LEN;
    const char* field = pub ? mem->pubdata : mem->pridata;
    int stored = pub ? mem->pubsize : mem->prisize;
    if (stored < 0 || stored > width) stored = 0;  // never read past the field
    if (buf == nullptr) {
        *size = stored;
        return trace.ret(0, __LINE__);
    }
    const int n = *size;
    if (n < stored) return fail(trace, SHMOSM_ERR_BUFFER, "not enough buffer");
    std::memcpy(buf, field, static_cast<size_t>(n <= width ? n : stored));
    *size = stored;
    return trace.ret(0, __LINE__);
}

int set_data(const char* func, int gid, int svid, const void* data, int len, bool pub) {
    Trace trace(osmlog(), func, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (int rc = check_ids(gid, svid); rc != 0) return trace.ret(rc, __LINE__);
    if (data == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    const int width = pub ? SHMOSM_PUBDATA_LEN : SHMOSM_PRIDATA_LEN;
    if (len < 0 || len > width) return fail(trace, SHMOSM_ERR_TOOLONG, "no space");
    WriteSection section;
    if (!section.held()) return section.refuse(trace);
    shm_osm_mem* mem = osm().member(gid, svid);
    std::memcpy(pub ? mem->pubdata : mem->pridata, data, static_cast<size_t>(len));
    (pub ? mem->pubsize : mem->prisize) = len;
    return trace.ret(0, __LINE__);
}

}  // namespace

MOX_API int shmosm_create(void) {
    return osm().create();
}
MOX_API int shmosm_attach(void) {
    return osm().attach();
}
MOX_API int shmosm_detach(void) {
    return osm().detach();
}
MOX_API int shmosm_delete(void) {
    return osm().remove();
}
MOX_API int shmosm_lock(void) {
    return osm().lock();
}
MOX_API int shmosm_unlock(void) {
    return osm().unlock();
}

MOX_API int shmosm_getpointer(void** addr) {
    if (addr != nullptr) *addr = osm().base();
    return 0;
}

MOX_API int shmosm_loadinfo(shmosm_info* info, int count_servers_now) {
    auto& m = osm();
    Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SHMOSM_ERR_SETTINGS, __LINE__);
    moxipc::SettingsHooks hooks;
    hooks.on_all = [info](moxipc::Config& conf) {
        info->maxmem = conf.number_or("/root/all/num/server", moxipc::kDefaultServers);
        return 0;
    };
    hooks.on_ipc = [info, &m](moxipc::Config& conf) {
        info->maxgrp = conf.number_or("/root/ipc/shmosm/num/group", moxipc::kDefaultGroups);
        m.set_ipc_group(moxipc::ocw_ipc_group(conf, m.log()));
    };
    int rc = moxipc::load_settings(m.desc(), m.log(), moxipc::key_fields(*info), hooks);
    if (rc == 0 && count_servers_now > 0) rc = count_servers(info);
    if (rc != 0) return trace.ret(rc, __LINE__);
    IPC_LOG(m.log(), moxipc::kDetail, "max:grp=%d,max:mem=%d,cur:srv=%d", info->maxgrp,
            info->maxmem, info->cursrvnum);
    if (info->maxgrp < 1 || info->maxmem < 1 ||
        moxipc::osm_bytes(info->maxgrp, info->maxmem) >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        IPC_LOG(m.log(), kError, "invalid param(max:grp=%d,max:mem=%d)", info->maxgrp,
                info->maxmem);
        return trace.ret(SHMOSM_ERR_SETTINGS, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_createkeyf(shmosm_info* info) {
    auto& m = osm();
    Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SHMOSM_ERR_KEYDIR, __LINE__);
    return trace.ret(moxipc::create_keyfile(m.desc(), m.log(), moxipc::key_fields(*info)),
                     __LINE__);
}

MOX_API int shmosm_loginit(void) {
    return osmlog().open();
}
MOX_API int shmosm_logterm(void) {
    return osmlog().close();
}
MOX_API void shmosmlog(int level, const char* src, int line, const char* func, const char* fmt,
                       ...) {
    va_list ap;
    va_start(ap, fmt);
    osmlog().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

MOX_API int shmosm_addgrp(const char* gname, int* gid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    WriteSection section;
    if (!section.held()) return section.refuse(trace);
    shm_osm_head* head = osm().head();
    const int cur = groups_in_use();
    if (cur >= osm().maxgrp()) {
        IPC_LOG(osmlog(), kError, "group count is over(%d/%d)", cur, osm().maxgrp());
        return trace.ret(SHMOSM_ERR_GRPFULL, __LINE__);
    }
    if (gname == nullptr || strnlen(gname, SHMOSM_GNAME_LEN) >= SHMOSM_GNAME_LEN) {
        return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    }
    for (int g = 0; g < cur; ++g) {
        if (std::strcmp(osm().group(g)->gname, gname) == 0) {
            if (gid != nullptr) *gid = g;
            IPC_LOG(osmlog(), kError, "group(%s) already exist", gname);
            return trace.ret(SHMOSM_ERR_EXIST, __LINE__);
        }
    }
    moxipc::store_text(osm().group(cur)->gname, gname);
    if (gid != nullptr) *gid = cur;
    head->curgrpnum = cur + 1;
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_enumgrp(char* buf, int* size) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (size == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    const int cur = groups_in_use();
    if (buf == nullptr) {
        int need = 1;
        for (int g = 0; g < cur; ++g) {
            need += static_cast<int>(strnlen(osm().group(g)->gname, SHMOSM_GNAME_LEN - 1)) + 1;
        }
        *size = need + (cur == 0 ? 1 : 0);
        return trace.ret(0, __LINE__);
    }
    if (*size <= 1) return fail(trace, SHMOSM_ERR_BUFFER, "not enough buffer");
    int used = 0;
    for (int g = 0; g < cur; ++g) {
        const char* name = osm().group(g)->gname;
        const int len = static_cast<int>(strnlen(name, SHMOSM_GNAME_LEN - 1));
        if (used + len + 1 + 1 > *size) return fail(trace, SHMOSM_ERR_BUFFER, "not enough buffer");
        std::memcpy(buf + used, name, static_cast<size_t>(len));
        buf[used + len] = '\0';
        used += len + 1;
    }
    // The final NUL; an empty list is two NULs.
    buf[used++] = '\0';
    if (cur == 0) buf[used++] = '\0';
    *size = used;
    return trace.ret(0, __LINE__);
}

#define MOX_SHMOSM_HEAD_GETTER(name, field)                                              \
    MOX_API int shmosm_get##name(int* num) {                                             \
        Trace trace(osmlog(), __func__, __LINE__);                                       \
        if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init"); \
        if (num == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");       \
        *num = osm().head()->field;                                                      \
        return trace.ret(0, __LINE__);                                                   \
    }

MOX_SHMOSM_HEAD_GETTER(maxgrpnum, maxgrp)
MOX_SHMOSM_HEAD_GETTER(maxmemnum, maxmem)
MOX_SHMOSM_HEAD_GETTER(curgrpnum, curgrpnum)

MOX_API int shmosm_setpid(int gid, int pid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (bad_gid(gid)) return fail(trace, SHMOSM_ERR_RANGE, "invalid grpid");
    WriteSection section;
    if (!section.held()) return section.refuse(trace);
    osm().group(gid)->pid = pid;
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_getpid(int gid, int* pid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (pid == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    if (bad_gid(gid)) return fail(trace, SHMOSM_ERR_RANGE, "invalid grpid");
    *pid = osm().group(gid)->pid;
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_setpname(int gid, const char* pname) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (pname == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    if (bad_gid(gid)) return fail(trace, SHMOSM_ERR_RANGE, "invalid grpid");
    if (strnlen(pname, SHMOSM_PNAME_LEN) >= SHMOSM_PNAME_LEN) {
        IPC_LOG(osmlog(), kError, "invalid param(%.64s...)", pname);
        return trace.ret(SHMOSM_ERR_TOOLONG, __LINE__);
    }
    WriteSection section;
    if (!section.held()) return section.refuse(trace);
    moxipc::store_text(osm().group(gid)->pname, pname);
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_getpname(int gid, char* pname) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (pname == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    if (bad_gid(gid)) return fail(trace, SHMOSM_ERR_RANGE, "invalid grpid");
    moxipc::load_text(pname, osm().group(gid)->pname);
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_getgname(int gid, char* gname) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (gname == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    if (gid < 0 || gid >= groups_in_use()) return fail(trace, SHMOSM_ERR_RANGE, "invalid grpid");
    moxipc::load_text(gname, osm().group(gid)->gname);
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_getgid(const char* gname, int* gid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (gname == nullptr || gid == nullptr || gname[0] == '\0') {
        return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    }
    const int cur = groups_in_use();
    for (int g = 0; g < cur; ++g) {
        if (std::strncmp(osm().group(g)->gname, gname, SHMOSM_GNAME_LEN) == 0) {
            *gid = g;
            return trace.ret(0, __LINE__);
        }
    }
    IPC_LOG(osmlog(), kError, "gname:%s not found", gname);
    return trace.ret(SHMOSM_ERR_NOTFOUND, __LINE__);
}

MOX_API int shmosm_setmemberid(int gid, int svid, int mid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (int rc = check_ids(gid, svid); rc != 0) return trace.ret(rc, __LINE__);
    WriteSection section;
    if (!section.held()) return section.refuse(trace);
    osm().member(gid, svid)->mid = mid;
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_getmemberid(int gid, int svid, int* mid) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (int rc = check_ids(gid, svid); rc != 0) return trace.ret(rc, __LINE__);
    if (mid == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    *mid = osm().member(gid, svid)->mid;
    return trace.ret(0, __LINE__);
}

MOX_API int shmosm_setpubdata(int gid, int svid, const void* data, int len) {
    return set_data(__func__, gid, svid, data, len, true);
}
MOX_API int shmosm_getpubdata(int gid, int svid, void* buf, int* size) {
    return get_data(__func__, gid, svid, buf, size, true);
}
MOX_API int shmosm_setpridata(int gid, int svid, const void* data, int len) {
    return set_data(__func__, gid, svid, data, len, false);
}
MOX_API int shmosm_getpridata(int gid, int svid, void* buf, int* size) {
    return get_data(__func__, gid, svid, buf, size, false);
}

MOX_API int shmosm_dump(void* buf, int* size) {
    Trace trace(osmlog(), __func__, __LINE__);
    if (osm().head() == nullptr) return fail(trace, SHMOSM_ERR_NOTINIT, "not init");
    if (size == nullptr) return fail(trace, SHMOSM_ERR_INVAL, "invalid param");
    const int bytes = static_cast<int>(osm().size());
    if (buf == nullptr) {
        *size = bytes;
        return trace.ret(0, __LINE__);
    }
    if (*size < bytes) return fail(trace, SHMOSM_ERR_BUFFER, "not enough buffer");
    std::memcpy(buf, osm().base(), osm().size());
    return trace.ret(0, __LINE__);
}
