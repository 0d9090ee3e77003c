// The library's own view of an attached mirror segment: the lock and mapping as one owner,
// and record lookups that trust nothing in the segment beyond its mapped size (another
// process may have written any count or offset).
#pragma once

#include <sys/types.h>

#include <cstddef>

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

}  // namespace mdfunc
