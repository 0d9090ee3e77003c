// The library's own view of an attached mirror segment: the lock and mapping as one owner,
// and record lookups that trust nothing in the segment beyond its mapped size (another
// process may have written any count or offset).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "mdfunc_int.h"
#include "mdfunc_shm.h"

namespace mdfunc {

inline constexpr const char* kSrcShm = "c/func/pg_func_shm";

inline constexpr size_t kConfigHead = sizeof(PG_SHM_NMP_CONFIG_EX);
inline constexpr size_t kAgentHead = sizeof(PG_SHM_NMP_STATUSINFO_EX);
inline constexpr size_t kServerSize = sizeof(PG_SHM_SERVER_CONFIG);
inline constexpr size_t kSvgConfigHead = offsetof(PG_SHM_SVG_CONFIG, pg_server_config);
inline constexpr size_t kSvgStatusHead = offsetof(PG_SHM_SVG_STATUS, pg_srv_status);
inline constexpr size_t kNmpInfoHead = offsetof(PG_SHM_HD_NMP_INFO, pg_svg_config);
inline constexpr size_t kNmpStatusHead = offsetof(PG_SHM_NMP_STATUS, svg_Status);
inline constexpr size_t kNmpInfoReserve = 16;
inline constexpr size_t kTraceRecord = sizeof(PG_SHM_TRACE_INFO);
inline constexpr size_t kTraceHead = offsetof(PG_SHM_NMP_TRACE, trace);

// One step on the semaphore of a one-semaphore set (-1 waits without limit), with SEM_UNDO
// so that a holder that dies gives it back; 0 or -1 with errno.
int lock_op(int semid, short delta);

// Attach with the lock held and the segment's real size known; DetachShm on destruction
// unless detach() ran. The code of a failed attach is kept, as is a failed detach's.
class AttachedShm {
  public:
    AttachedShm(key_t key, bool writable);
    ~AttachedShm();
    AttachedShm(const AttachedShm&) = delete;
    AttachedShm& operator=(const AttachedShm&) = delete;

    bool ok() const { return base_ != nullptr; }
    int code() const { return code_; }
    // MDFUNC_OK or the detach's code.
    int detach();

    char* base() const { return base_; }
    size_t size() const { return size_; }
    // nmp_count of the segment clamped to what the segment can describe.
    int nmp_count() const;

    // Records by NMP index; null when the index is outside [0, nmp_count) or the record
    // does not lie wholly inside the mapping.
    PG_SHM_HD_NMP_INFO* config_record(int index) const;
    PG_SHM_NMP_STATUS* status_record(int index) const;
    PG_SHM_TRACE_INFO* trace_record(int index) const;

  private:
    key_t key_;
    char* base_ = nullptr;
    size_t size_ = 0;
    int code_ = MDFUNC_OK;
};

// Group 1 of a mirror record (config) or status record, or null when group 0's count is
// out of range.
PG_SHM_SVG_CONFIG* config_group(PG_SHM_HD_NMP_INFO* record, int group);
PG_SHM_SVG_STATUS* status_group(PG_SHM_NMP_STATUS* record, int group);

// The common frame of a query: attach, run the body (it returns the call's code), detach.
template <class Body>
BOOL with_shm(const char* func, key_t key, bool writable, int* err, Body body) {
    AttachedShm shm(key, writable);
    if (!shm.ok()) {
        // An absent trace segment is reported as FALSE with success, and silently.
        if (shm.code() != MDFUNC_OK) {
            trace(kLevelError, kSrcShm, __LINE__, func,
                  "attach shm error. semkey<%d> shmkey<%d> error<%x>", key, key, shm.code());
        }
        set_code(err, shm.code());
        trace(kLevelTrace, kSrcShm, __LINE__, func, "Exit<%d>", FALSE);
        return FALSE;
    }
    const int code = body(shm);
    const int detached = shm.detach();
    if (detached != MDFUNC_OK) {
        trace(kLevelError, kSrcShm, __LINE__, func, "detach shm error. semkey<%d> error<%x>", key,
              detached);
        set_code(err, detached);
        trace(kLevelTrace, kSrcShm, __LINE__, func, "Exit<%d>", FALSE);
        return FALSE;
    }
    set_code(err, code);
    const BOOL result = code == MDFUNC_OK ? TRUE : FALSE;
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Exit<%d>", result);
    return result;
}

inline BOOL null_param(const char* func, const char* name, int* err) {
    trace(kLevelError, kSrcShm, __LINE__, func, "parameter %s is null", name);
    set_code(err, MDFUNC_ERR_PARAM);
    return FALSE;
}

inline int bad_index(const char* func, int index, const AttachedShm& shm) {
    trace(kLevelError, kSrcShm, __LINE__, func, "nmpindex error. nmpindex<%d> nmp_num<%d>", index,
          shm.nmp_count());
    return MDFUNC_ERR_PARAM;
}

// Copies a fixed array's text, cut at the array's end even when the segment lacks a NUL.
template <size_t N>
void copy_text(char* out, const char (&field)[N]) {
    const size_t n = strnlen(field, N - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

template <size_t N>
void store_text(char (&field)[N], const char* in) {
    const size_t n = strnlen(in, N - 1);
    std::memcpy(field, in, n);
    field[n] = '\0';
}

template <size_t N>
bool text_equals(const char (&field)[N], const char* key) {
    return strnlen(field, N) < N && std::strcmp(field, key) == 0;
}

// The first record whose alias (or NMP path) is `key`, or -1.
inline int find_by_alias(const AttachedShm& shm, const char* key) {
    for (int i = 0; i < shm.nmp_count(); ++i) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
        if (r != nullptr && text_equals(r->mdalias, key)) return i;
    }
    return -1;
}

inline int find_by_path(const AttachedShm& shm, const char* key) {
    for (int i = 0; i < shm.nmp_count(); ++i) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
        if (r != nullptr && text_equals(r->mdname, key)) return i;
    }
    return -1;
}

// Whether an action flag selects a mirror record.
inline bool selects(int actionFlag, const PG_SHM_HD_NMP_INFO& r) {
    switch (actionFlag) {
        case MD_ALL_DEFINED:
            return r.rsc_type == MD_TYPE;
        case MD_LOCAL_DEFINED:
            return r.rsc_type == MD_TYPE && r.local_defined == 1;
        case HD_ALL_DEFINED:
            return r.rsc_type == HD_TYPE;
        case HD_LOCAL_DEFINED:
        case HD_LOCAL_HOST:
            return r.rsc_type == HD_TYPE && r.local_defined == 1;
        default:
            return false;
    }
}

// A server of a mirror record by name: group 0 first, then group 1, each in group order.
struct ServerAt {
    int group = -1;
    int position = -1;
    PG_SHM_SERVER_CONFIG* server = nullptr;
};
inline ServerAt find_server(PG_SHM_HD_NMP_INFO* record, const char* name, int only_group = -1) {
    for (int g = 0; g < 2; ++g) {
        if (only_group >= 0 && g != only_group) continue;
        PG_SHM_SVG_CONFIG* group = config_group(record, g);
        for (int p = 0; p < group->srv_count; ++p) {
            PG_SHM_SERVER_CONFIG* s = &group->pg_server_config[p];
            if (text_equals(s->pg_nmp_server_info.servername, name)) return {g, p, s};
        }
    }
    return {};
}

}  // namespace mdfunc
