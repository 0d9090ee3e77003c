// The common segment: install path, edition, version, the single cluster action
// request with the process manager's progress word, the timeout ratio and the
// per-daemon process records. Accessors are plain loads and stores; each field has
// one writer by convention.
#include <cstdarg>
#include <cstring>

#include "ipc_modules.h"
#include "moxipc.h"
#include "shm_text.h"
#include "shm_word.h"

namespace moxipc {
namespace {

// Gives programs typed access to one shm_cm record in shared memory. ShmcmModule maps it,
// attached() yields the mapped record or null, and the accessors return SHMCM_ERR_NOTINIT while it
// is null. Text fields, the action request and the process records are read and written under the
// segment lock through Section. The single words and the ratio pair go without that lock and rely
// on the atomic helpers of shm_word.h. Process records are found by their type text and claimed on
// first use.
constexpr ModuleDesc kShmcmDesc{
    "shmcm",
    "src/shmcm",
    "shmcm.key",
    'c',
    0600,
    {SHMCM_ERR_NOTINIT, SHMCM_ERR_XMLINIT, SHMCM_ERR_FTOK, SHMCM_ERR_SHMGET, SHMCM_ERR_SHMAT,
     SHMCM_ERR_SETTINGS, SHMCM_ERR_LOADCONF, SHMCM_ERR_LOCK, SHMCM_ERR_KEYF, SHMCM_ERR_KEYDIR,
     SHMCM_ERR_KEYFILE, SHMCM_ERR_POLICY, SHMCM_ERR_IPATH}};

class ShmcmModule final : public TypedModule<shmcm_info> {
  public:
    ShmcmModule() : TypedModule(kShmcmDesc, Kind::segment) {}
    // Null while nothing is mapped; attached() relies on that to detect a missing create or
    // attach.
    shm_cm* cm() const { return static_cast<shm_cm*>(base_); }

  protected:
    int loadinfo(shmcm_info& info, bool) override { return shmcm_loadinfo(&info); }
    int createkeyf(shmcm_info& info) override { return shmcm_createkeyf(&info); }
    // The segment is exactly one shm_cm, so the size depends on no setting and the argument is
    // ignored. The cast is needed because this method is const and logging is not.
    size_t segment_size(const void*) const override {
        IPC_LOG(const_cast<ModuleLog&>(log_), kInfo, "size:%d", static_cast<int>(sizeof(shm_cm)));
        return sizeof(shm_cm);
    }
};

ShmcmModule& module() {
    static ShmcmModule m;
    return m;
}

}  // namespace

ObjectModule& shmcm_module() {
    return module();
}

}  // namespace moxipc

namespace {

using moxipc::kError;
using moxipc::Trace;

moxipc::ModuleLog& cmlog() {
    return moxipc::module().log();
}

// The attached segment, or null after logging "not init".
shm_cm* attached() {
    shm_cm* cm = moxipc::module().cm();
    if (cm == nullptr) IPC_LOG(cmlog(), kError, "not init");
    return cm;
}

// The segment's lock for one accessor that stores or copies a record of several fields.
using Section = moxipc::HeldSection<shmcm_lock, shmcm_unlock>;

int invalid(Trace& trace) {
    IPC_LOG(cmlog(), kError, "invalid param");
    return trace.ret(SHMCM_ERR_INVAL, __LINE__);
}

// Record of a type: the first with that type, else (when taking) the first free one.
// Types are compared as stored, cut to the field's width.
shm_cm_pinfo* find_pinfo(shm_cm* cm, const char* type) {
    // The key is cut the same way as a stored type, otherwise a long type would never match its
    // own record. Two types that differ only beyond the cut share one record.
    char key[sizeof(shm_cm_pinfo::type)];
    moxipc::store_text(key, type);
    for (auto& rec : cm->pinfo) {
        // Free records are skipped, so an empty type finds nothing instead of matching the first
        // free record.
        if (rec.type[0] != '\0' && std::strcmp(rec.type, key) == 0) return &rec;
    }
    return nullptr;
}

// The caller must hold the segment lock. Search and claim are separate steps, and without the lock
// two programs could claim the same free record or add a type twice.
shm_cm_pinfo* take_pinfo(shm_cm* cm, const char* type) {
    if (shm_cm_pinfo* rec = find_pinfo(cm, type)) return rec;
    for (auto& rec : cm->pinfo) {
        if (rec.type[0] == '\0') {
            // Writing the type is what marks the record as taken, and typenum rises with it. The
            // other fields keep what they held; filling them is the caller's part.
            ++cm->typenum;
            moxipc::store_text(rec.type, type);
            return &rec;
        }
    }
    // Null means that the table is full and the type is not in it; the setters report this as
    // SHMCM_ERR_NOSPACE.
    return nullptr;
}

}  // namespace

MOX_API int shmcm_create(void) {
    return moxipc::module().create();
}
MOX_API int shmcm_attach(void) {
    return moxipc::module().attach();
}
MOX_API int shmcm_detach(void) {
    return moxipc::module().detach();
}
MOX_API int shmcm_delete(void) {
    return moxipc::module().remove();
}
MOX_API int shmcm_lock(void) {
    return moxipc::module().lock();
}
MOX_API int shmcm_unlock(void) {
    return moxipc::module().unlock();
}

// Returns 0 in every case, even for a null addr, so a caller has to test the pointer it gets. Work
// done through that pointer bypasses the lock and the checks of the accessors.
MOX_API int shmcm_getpointer(void** addr) {
    if (addr != nullptr) *addr = moxipc::module().base();
    return 0;
}

MOX_API int shmcm_loadinfo(shmcm_info* info) {
    auto& m = moxipc::module();
    Trace trace(m.log(), __func__, __LINE__);
    // A null record is refused before key_fields dereferences it. ShmcmModule::loadinfo comes
    // through here as well.
    if (info == nullptr) return trace.ret(SHMCM_ERR_SETTINGS, __LINE__);
    return trace.ret(moxipc::load_settings(m.desc(), m.log(), moxipc::key_fields(*info)), __LINE__);
}

MOX_API int shmcm_createkeyf(shmcm_info* info) {
    auto& m = moxipc::module();
    Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SHMCM_ERR_KEYDIR, __LINE__);
    return trace.ret(moxipc::create_keyfile(m.desc(), m.log(), moxipc::key_fields(*info)),
                     __LINE__);
}

MOX_API int shmcm_loginit(void) {
    return cmlog().open();
}
MOX_API int shmcm_logterm(void) {
    return cmlog().close();
}
MOX_API void shmcmlog(int level, const char* src, int line, const char* func, const char* fmt,
                      ...) {
    va_list ap;
    va_start(ap, fmt);
    cmlog().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

MOX_API int shmcm_dump(void* buf, int* size) {
    // Declared before the trace and so destroyed after it: the lock is still held while the trace
    // ends, on every return path.
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (size == nullptr) return invalid(trace);
    // First half of a two-step call: without a buffer the caller learns the size to allocate, then
    // calls again with that size.
    if (buf == nullptr) {
        *size = static_cast<int>(sizeof(shm_cm));
        return trace.ret(0, __LINE__);
    }
    // A buffer that is too small is refused whole and size stays as it was. A larger one is
    // accepted, and size is not lowered to the bytes copied.
    if (*size < static_cast<int>(sizeof(shm_cm))) {
        IPC_LOG(cmlog(), kError, "not enough buffer");
        return trace.ret(SHMCM_ERR_BUFFER, __LINE__);
    }
    std::memcpy(buf, cm, sizeof(shm_cm));
    return trace.ret(0, __LINE__);
}

// Makes a setter and a getter for one text field, using the field name in both function names. The
// setter cuts text to the field's width minus one. The getter takes no buffer size and copies the
// full width: for a field of N bytes it writes N bytes even when the text has three letters, so
// the caller's buffer must be that large.
#define MOX_SHMCM_TEXT(field)                                             \
    MOX_API int shmcm_set##field(const char* text) {                      \
        Section section;                                                  \
        Trace trace(cmlog(), __func__, __LINE__);                         \
        shm_cm* cm = attached();                                          \
        if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__); \
        if (text == nullptr) return invalid(trace);                       \
        moxipc::store_text(cm->field, text);                              \
        return trace.ret(0, __LINE__);                                    \
    }                                                                     \
    MOX_API int shmcm_get##field(char* text) {                            \
        Section section;                                                  \
        Trace trace(cmlog(), __func__, __LINE__);                         \
        shm_cm* cm = attached();                                          \
        if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__); \
        if (text == nullptr) return invalid(trace);                       \
        moxipc::load_text(text, cm->field);                               \
        return trace.ret(0, __LINE__);                                    \
    }

// Gives shmcm_setipath and shmcm_getipath; the argument must be the exact name of a char array in
// shm_cm.
MOX_SHMCM_TEXT(ipath)
MOX_SHMCM_TEXT(version)
MOX_SHMCM_TEXT(edition)

MOX_API int shmcm_setaction(int action, const char* acttype, const char* name) {
    // The lock covers the action, its type and its name together, so shmcm_getaction, which takes
    // the same lock, does not mix parts of two requests. The progress word actstat is not changed
    // here.
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (acttype == nullptr) return invalid(trace);
    cm->action = action;
    moxipc::store_text(cm->acttype, acttype);
    // A null name leaves the stored name as it was; acttype has no such option and is refused when
    // null.
    if (name != nullptr) {
        moxipc::store_text(cm->name, name);
        IPC_LOG(cmlog(), kError, "SET ACT: act:0x%08x,type:%s,name:%s",
                static_cast<unsigned>(action), cm->acttype, cm->name);
    } else {
        IPC_LOG(cmlog(), kError, "SET ACT: act:0x%08x,type:%s", static_cast<unsigned>(action),
                cm->acttype);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_getaction(int* action, char* acttype, char* name) {
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    // The name is optional for the reader, the other two are not. Both text buffers must hold the
    // full width of their fields.
    if (action == nullptr || acttype == nullptr) return invalid(trace);
    *action = cm->action;
    moxipc::load_text(acttype, cm->acttype);
    if (name != nullptr) moxipc::load_text(name, cm->name);
    return trace.ret(0, __LINE__);
}

// Makes a setter and a getter for one word; suffix names the functions and field names the member
// of shm_cm. No Section is needed because put_word and get_word move the whole word at once, and a
// reader that sees a new value also sees what its writer stored before it. The setter accepts any
// int.
#define MOX_SHMCM_INT(suffix, field)                                      \
    MOX_API int shmcm_set##suffix(int value) {                            \
        Trace trace(cmlog(), __func__, __LINE__);                         \
        shm_cm* cm = attached();                                          \
        if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__); \
        moxipc::put_word(cm->field, value);                               \
        return trace.ret(0, __LINE__);                                    \
    }                                                                     \
    MOX_API int shmcm_get##suffix(int* value) {                           \
        Trace trace(cmlog(), __func__, __LINE__);                         \
        shm_cm* cm = attached();                                          \
        if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__); \
        if (value == nullptr) return invalid(trace);                      \
        *value = moxipc::get_word(cm->field);                             \
        return trace.ret(0, __LINE__);                                    \
    }

// actstat is the progress word that goes with the action request; it can be polled without holding
// up programs that use the lock.
MOX_SHMCM_INT(actstat, actstat)
MOX_SHMCM_INT(rrest, rrest)

MOX_API int shmcm_setratio(int ratio, int rperiod) {
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    // A ratio below 1 is replaced, not refused: a call with 0 and 30 logs a warning, stores 1 and
    // 30, and returns 0. rperiod is stored as given.
    if (ratio <= 0) {
        IPC_LOG(cmlog(), moxipc::kWarning, "invalid param");
        ratio = 1;
    }
    // Both values go out in one 64-bit store; two separate stores would let a reader see the new
    // ratio with the old period.
    moxipc::put_pair(cm->ratio, cm->rperiod, ratio, rperiod);
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_getratio(int* ratio, int* rperiod) {
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (ratio == nullptr || rperiod == nullptr) return invalid(trace);
    // The matching single load, so the two results come from the same shmcm_setratio call.
    moxipc::get_pair(cm->ratio, cm->rperiod, ratio, rperiod);
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_setpinfo(const char* type, int pid, const char* epath, int recover, int retry) {
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    // An empty type would take a record that still reads as free.
    if (type == nullptr || type[0] == '\0' || pid < 0 || retry < 0) return invalid(trace);
    // Comes after the argument checks because it may claim a record at once; a refused call must
    // not leave a new entry behind.
    shm_cm_pinfo* rec = take_pinfo(cm, type);
    if (rec == nullptr) {
        IPC_LOG(cmlog(), kError, "no space");
        return trace.ret(SHMCM_ERR_NOSPACE, __LINE__);
    }
    rec->pid = pid;
    // A null epath keeps the path already in the record, so pid, recover and retry can be updated
    // alone. The healthcheck stamp is not touched either.
    if (epath != nullptr) moxipc::store_text(rec->epath, epath);
    rec->recover = recover;
    rec->retry = retry;
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_getpinfo(const char* type, int* pid, char* epath, int* recover, int* retry) {
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (type == nullptr || pid == nullptr || epath == nullptr || recover == nullptr ||
        retry == nullptr) {
        return invalid(trace);
    }
    // Looks up without claiming, so asking for an unknown type adds no record. On this failure the
    // output arguments are left unchanged.
    const shm_cm_pinfo* rec = find_pinfo(cm, type);
    if (rec == nullptr) {
        IPC_LOG(cmlog(), kError, "not found(type:%s)", type);
        return trace.ret(SHMCM_ERR_NOTFOUND, __LINE__);
    }
    *pid = rec->pid;
    // Writes the full width of the field, so the caller's buffer must be at least that long.
    moxipc::load_text(epath, rec->epath);
    *recover = rec->recover;
    *retry = rec->retry;
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_sethealthcheck(const char* type, int stamp) {
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (type == nullptr || type[0] == '\0') return invalid(trace);
    // A type not seen before gets a record here too, so a daemon may report its stamp before
    // shmcm_setpinfo has been called for it.
    shm_cm_pinfo* rec = take_pinfo(cm, type);
    if (rec == nullptr) {
        IPC_LOG(cmlog(), kError, "no space");
        return trace.ret(SHMCM_ERR_NOSPACE, __LINE__);
    }
    moxipc::put_word(rec->healthcheck, stamp);
    return trace.ret(0, __LINE__);
}

MOX_API int shmcm_gethealthcheck(const char* type, int* stamp) {
    Section section;
    Trace trace(cmlog(), __func__, __LINE__);
    shm_cm* cm = attached();
    if (cm == nullptr) return trace.ret(SHMCM_ERR_NOTINIT, __LINE__);
    if (type == nullptr || stamp == nullptr) return invalid(trace);
    // An empty type passes the null test above but matches no record, so it ends in
    // SHMCM_ERR_NOTFOUND, while the setter refuses it as invalid.
    const shm_cm_pinfo* rec = find_pinfo(cm, type);
    if (rec == nullptr) {
        IPC_LOG(cmlog(), kError, "not found(type:%s)", type);
        return trace.ret(SHMCM_ERR_NOTFOUND, __LINE__);
    }
    *stamp = moxipc::get_word(rec->healthcheck);
    return trace.ret(0, __LINE__);
}
