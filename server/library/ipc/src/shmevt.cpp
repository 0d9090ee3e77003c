// The event ring: the newest maxevt cluster events of this server, each stamped with
// a running sequence number so any number of readers can catch up on their own.
// Each single operation runs inside critical section 36; section 37 is offered to
// callers that need several operations to stay together (never taken inside 36).
#include <cstdarg>
#include <cstring>
#include <limits>

#include "ipc_modules.h"
#include "moxipc.h"

namespace moxipc {
namespace {

constexpr ModuleDesc kShmevtDesc{
    "shmevt",
    "src/shmevt",
    "shmevt.key",
    'e',
    0600,
    {2, SHMEVT_ERR_XMLINIT, SHMEVT_ERR_FTOK, SHMEVT_ERR_SHMGET, SHMEVT_ERR_SHMAT,
     SHMEVT_ERR_SETTINGS, SHMEVT_ERR_LOADCONF, SHMEVT_ERR_LOCK, SHMEVT_ERR_KEYF, SHMEVT_ERR_KEYDIR,
     SHMEVT_ERR_KEYFILE, SHMEVT_ERR_POLICY, SHMEVT_ERR_IPATH}};

// Used by shmevt_loadinfo as the fallback it hands to number_or for the event count.
constexpr int kDefaultMaxevt = 100;
// Keeps the segment size within a signed 32-bit byte count.
constexpr int kMaxMaxevt =
    (std::numeric_limits<int32_t>::max() - static_cast<int>(sizeof(shm_evt_list))) /
    static_cast<int>(sizeof(shm_evt_info));

// maxevt is widened to size_t before the multiplication, so the product is not formed in int. The
// head comes first and the records follow it directly, which is the layout set_pointers() relies
// on.
size_t ring_bytes(int maxevt) {
    return sizeof(shm_evt_list) + static_cast<size_t>(maxevt) * sizeof(shm_evt_info);
}

class ShmevtModule final : public TypedModule<shmevt_info> {
  public:
    ShmevtModule() : TypedModule(kShmevtDesc, Kind::segment) {}
    // Null while no segment is mapped; the ring operations test this before they touch anything
    // else.
    shm_evt_list* head() const { return static_cast<shm_evt_list*>(base_); }
    shm_evt_info* ring() const { return ring_; }
    int maxevt() const { return maxevt_; }

  protected:
    int loadinfo(shmevt_info& info, bool) override { return shmevt_loadinfo(&info); }
    int createkeyf(shmevt_info& info) override { return shmevt_createkeyf(&info); }
    const char* key_line_gap() const override { return " "; }
    size_t segment_size(const void* info) const override {
        return ring_bytes(static_cast<const shmevt_info*>(info)->maxevt);
    }
    // Writes only maxevt; cnt, next and the records are left as they are. The value must be the
    // one segment_size() was given, otherwise the head would describe a ring of another length.
    void init_contents(bool, const void* info) override {
        head()->maxevt = static_cast<const shmevt_info*>(info)->maxevt;
    }
    // Works out this process's own view of the mapping. The ring length is kept from info and not
    // read back from the head, so the loops and index checks below do not depend on a field that
    // other processes can write.
    void set_pointers(const void* info) override {
        maxevt_ = static_cast<const shmevt_info*>(info)->maxevt;
        ring_ = reinterpret_cast<shm_evt_info*>(static_cast<char*>(base_) + sizeof(shm_evt_list));
    }
    // Resets the length along with the pointer: with maxevt_ at 0, find_event() makes no pass
    // through its loop and never dereferences the null ring.
    void clear_pointers() override {
        ring_ = nullptr;
        maxevt_ = 0;
    }

  private:
    shm_evt_info* ring_ = nullptr;
    int maxevt_ = 0;
};

}  // namespace

// The function-local static is built on first use, so the module exists even if another static
// initialiser asks for it early. All the functions in this file share this one instance.
ShmevtModule& evt_module() {
    static ShmevtModule m;
    return m;
}

ObjectModule& shmevt_module() {
    return evt_module();
}

}  // namespace moxipc

namespace {

using moxipc::kError;
using moxipc::Trace;

moxipc::ModuleLog& evtlog() {
    return moxipc::evt_module().log();
}

// Critical section 36 held for one ring operation.
class RingSection {
  public:
    // An rc of 0 means the section is held. Callers must test held() before they touch the ring,
    // because a failed entry does not throw.
    RingSection() : rc_(sem_entercrit_shmevt()) {}
    // Leaves only what was entered, on every return path. In "return trace.ret(...)" the call is
    // evaluated before this destructor runs, so logging and copying out still happen inside the
    // section.
    ~RingSection() {
        if (rc_ == 0) sem_leavecrit_shmevt();
    }
    // A copy would leave the section a second time, possibly while another process holds it.
    RingSection(const RingSection&) = delete;
    RingSection& operator=(const RingSection&) = delete;
    bool held() const { return rc_ == 0; }
    int rc() const { return rc_; }

  private:
    int rc_;
};

int not_init(Trace& trace) {
    IPC_LOG(evtlog(), kError, "not init");
    return trace.ret(SHMEVT_ERR_NOTINIT, __LINE__);
}

int invalid(Trace& trace) {
    IPC_LOG(evtlog(), kError, "invalid param");
    return trace.ret(SHMEVT_ERR_INVAL, __LINE__);
}

// The section could not be taken (no cluster set here, or it was removed): the ring
// stays untouched.
int not_locked(Trace& trace, const RingSection& section) {
    IPC_LOG(evtlog(), kError, "sem_entercrit_shmevt() failed(ret:%d)", section.rc());
    return trace.ret(SHMEVT_ERR_LOCKED, __LINE__);
}

// Linear search through all slots. The eventid test is needed because an empty, zeroed slot has
// seqno 0 and would otherwise pass for event 0. The result points into shared memory, so it is
// good only while the caller holds the section.
const shm_evt_info* find_event(uint32_t seqno) {
    auto& m = moxipc::evt_module();
    for (int i = 0; i < m.maxevt(); ++i) {
        const shm_evt_info& rec = m.ring()[i];
        if (rec.seqno == seqno && rec.eventid != 0) return &rec;
    }
    return nullptr;
}

// Index of the next record to overwrite, kept inside this process's ring.
int next_index() {
    auto& m = moxipc::evt_module();
    int next = m.head()->next;
    return next >= 0 && next < m.maxevt() ? next : 0;
}

}  // namespace

MOX_API int shmevt_create(void) {
    return moxipc::evt_module().create();
}
MOX_API int shmevt_attach(void) {
    return moxipc::evt_module().attach();
}
MOX_API int shmevt_detach(void) {
    return moxipc::evt_module().detach();
}
MOX_API int shmevt_delete(void) {
    return moxipc::evt_module().remove();
}
MOX_API int shmevt_lock(void) {
    return moxipc::evt_module().lock();
}
MOX_API int shmevt_unlock(void) {
    return moxipc::evt_module().unlock();
}

// Returns 0 in every case, so callers have to look at the pointer itself. A null addr is ignored.
MOX_API int shmevt_getpointer(void** addr) {
    if (addr != nullptr) *addr = moxipc::evt_module().base();
    return 0;
}

// Also reached through ShmevtModule::loadinfo, so the limits checked here apply to the module's
// own loading too. The lambdas capture info and m for the duration of load_settings.
MOX_API int shmevt_loadinfo(shmevt_info* info) {
    auto& m = moxipc::evt_module();
    Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SHMEVT_ERR_SETTINGS, __LINE__);
    moxipc::SettingsHooks hooks;
    hooks.on_ipc = [info](moxipc::Config& conf) {
        info->maxevt = conf.number_or("/root/ipc/shmevt/num/event", moxipc::kDefaultMaxevt);
    };
    hooks.log_extra = [&m, info] {
        IPC_LOG(m.log(), moxipc::kDetail, "max:event=%d", info->maxevt);
    };
    int rc = moxipc::load_settings(m.desc(), m.log(), moxipc::key_fields(*info), hooks);
    // Tested only after a successful load, so that an earlier error keeps its own code. The lower
    // limit matters: with 0 records next_index() would still answer 0, and shmevt_setevt would
    // write behind the end of the segment.
    if (rc == 0 && (info->maxevt < 1 || info->maxevt > moxipc::kMaxMaxevt)) {
        IPC_LOG(m.log(), kError, "invalid param(max:event=%d)", info->maxevt);
        rc = SHMEVT_ERR_SETTINGS;
    }
    return trace.ret(rc, __LINE__);
}

MOX_API int shmevt_createkeyf(shmevt_info* info) {
    auto& m = moxipc::evt_module();
    Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SHMEVT_ERR_KEYDIR, __LINE__);
    return trace.ret(moxipc::create_keyfile(m.desc(), m.log(), moxipc::key_fields(*info)),
                     __LINE__);
}

MOX_API int shmevt_loginit(void) {
    return evtlog().open();
}
MOX_API int shmevt_logterm(void) {
    return evtlog().close();
}
MOX_API void shmevtlog(int level, const char* src, int line, const char* func, const char* fmt,
                       ...) {
    va_list ap;
    va_start(ap, fmt);
    evtlog().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

// Stores one event in the slot at next, overwriting the oldest once the ring is full. The caller's
// seqno is ignored and replaced by the running count.
MOX_API int shmevt_setevt(const shm_evt_info* info) {
    Trace trace(evtlog(), __func__, __LINE__);
    auto& m = moxipc::evt_module();
    if (m.head() == nullptr) return not_init(trace);
    if (info == nullptr) return invalid(trace);
    RingSection section;
    if (!section.held()) return not_locked(trace, section);
    shm_evt_list* head = m.head();
    const int next = next_index();
    shm_evt_info& rec = m.ring()[next];
    std::memcpy(&rec, info, sizeof(rec));
    // Must follow the memcpy, which has just put the caller's seqno here. The stamp is the count
    // before the increment, so the newest event has seqno cnt - 1.
    rec.seqno = head->cnt;
    IPC_LOG(evtlog(), moxipc::kInfo, "next = %d, cnt = %d", next, static_cast<int>(head->cnt));
    ++head->cnt;  // wraps from 4294967295 to 0
    // With maxevt 100, slot 98 is followed by 99, and slot 99 by 0.
    head->next = next + 1 >= m.maxevt() ? 0 : next + 1;
    return trace.ret(0, __LINE__);
}

// The count is also the seqno the next event will get. A reader that starts from it sees only
// events stored afterwards.
MOX_API int shmevt_getcurevtcnt(uint32_t* cnt) {
    Trace trace(evtlog(), __func__, __LINE__);
    auto& m = moxipc::evt_module();
    if (m.head() == nullptr) return not_init(trace);
    if (cnt == nullptr) return invalid(trace);
    RingSection section;
    if (!section.held()) return not_locked(trace, section);
    *cnt = m.head()->cnt;
    return trace.ret(0, __LINE__);
}

// seqno is both input and output. On SHMEVT_ERR_NOEVENT both values are still filled in, so a
// reader that fell behind can resume from the returned seqno.
MOX_API int shmevt_getevtid(uint32_t* seqno, uint32_t* eventid) {
    Trace trace(evtlog(), __func__, __LINE__);
    auto& m = moxipc::evt_module();
    if (m.head() == nullptr) return not_init(trace);
    if (seqno == nullptr || eventid == nullptr) return invalid(trace);
    RingSection section;
    if (!section.held()) return not_locked(trace, section);
    if (const shm_evt_info* rec = find_event(*seqno)) {
        *eventid = rec->eventid;
        return trace.ret(0, __LINE__);
    }
    // Not held any more (or not yet): answer with the oldest event still in the ring.
    const shm_evt_info& newest_slot = m.ring()[next_index()];
    // In a full ring the slot about to be overwritten is the oldest; before that it is empty and
    // slot 0 is the oldest. With maxevt 100 and cnt starting at 0, after 3 events slot 3 is empty
    // and slot 0 answers; after 250 events next is 50 and slot 50 holds seqno 150.
    const shm_evt_info& oldest = newest_slot.eventid != 0 ? newest_slot : m.ring()[0];
    IPC_LOG(evtlog(), kError, "no event");
    *seqno = oldest.seqno;
    *eventid = oldest.eventid;
    return trace.ret(SHMEVT_ERR_NOEVENT, __LINE__);
}

MOX_API int shmevt_getevtinfo(const uint32_t* seqno, shm_evt_info* info, int* size) {
    Trace trace(evtlog(), __func__, __LINE__);
    auto& m = moxipc::evt_module();
    if (m.head() == nullptr) return not_init(trace);
    if (seqno == nullptr || info == nullptr || size == nullptr) return invalid(trace);
    // Checked before the section is taken, so a short buffer costs no locking. *size is left
    // unchanged in that case.
    if (*size < static_cast<int>(sizeof(shm_evt_info))) {
        IPC_LOG(evtlog(), kError, "invalid param");
        return trace.ret(SHMEVT_ERR_BUFFER, __LINE__);
    }
    RingSection section;
    if (!section.held()) return not_locked(trace, section);
    const shm_evt_info* rec = find_event(*seqno);
    if (rec == nullptr) {
        IPC_LOG(evtlog(), kError, "no event");
        return trace.ret(SHMEVT_ERR_NOEVENT, __LINE__);
    }
    std::memcpy(info, rec, sizeof(*info));
    *size = static_cast<int>(sizeof(shm_evt_info));
    return trace.ret(0, __LINE__);
}

// Meant to be called twice: with a null buf it only reports the bytes needed, then it copies the
// head and the ring as one block. The size query does not take the section.
MOX_API int shmevt_dump(void* buf, int* size) {
    Trace trace(evtlog(), __func__, __LINE__);
    auto& m = moxipc::evt_module();
    if (m.head() == nullptr) return not_init(trace);
    if (size == nullptr) return invalid(trace);
    const int bytes = static_cast<int>(m.size());
    if (buf == nullptr) {
        *size = bytes;
        return trace.ret(0, __LINE__);
    }
    if (*size < bytes) {
        IPC_LOG(evtlog(), kError, "not enough buffer");
        return trace.ret(SHMEVT_ERR_BUFFER, __LINE__);
    }
    // Under the ring's section: a copy taken while a writer stores a record would hold
    // half of one.
    RingSection section;
    if (!section.held()) return not_locked(trace, section);
    std::memcpy(buf, m.base(), m.size());
    return trace.ret(0, __LINE__);
}

// There is no shared reading mode: both take critical section 37.
MOX_API int shmevt_rwlock(int tout) {
    Trace trace(evtlog(), __func__, __LINE__);
    int rc = sem_entercrit_shmevtrw(tout);
    if (rc != 0) {
        IPC_LOG(evtlog(), kError, "sem_entercrit_shmevtrw() failed(ret:%d)", rc);
        return trace.ret(SHMEVT_ERR_LOCKED, __LINE__);
    }
    return trace.ret(0, __LINE__);
}
MOX_API int shmevt_rolock(int tout) {
    return shmevt_rwlock(tout);
}

// No guard object covers section 37, so each successful shmevt_rwlock or shmevt_rolock needs one
// matching unlock. The result is 0 regardless.
MOX_API int shmevt_rwunlock(void) {
    Trace trace(evtlog(), __func__, __LINE__);
    sem_leavecrit_shmevtrw();
    return trace.ret(0, __LINE__);
}
MOX_API int shmevt_rounlock(void) {
    return shmevt_rwunlock();
}
