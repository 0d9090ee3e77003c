// The mount critical section of the cluster's semaphore set, shared with the disk resource
// agents. Without the set (not created, or unreadable) commands simply run unserialised:
// a mount is never stopped by the lock.
#pragma once

namespace mdadmn {

// Always 0; failures are logged as warnings.
int disk_sem_attach();
int disk_sem_detach();
int disk_entercrit_mount();
int disk_leavecrit_mount();

// The section held for a scope when `on` (the mount-lock setting); attached and entered
// on construction, left and detached on destruction.
class MountSection {
  public:
    explicit MountSection(bool on);
    ~MountSection();
    MountSection(const MountSection&) = delete;
    MountSection& operator=(const MountSection&) = delete;

  private:
    bool attached_ = false;
    bool entered_ = false;
};

}  // namespace mdadmn

#include <string>
#include <vector>

#include "mdadmn.h"

namespace mdadmn {

// A mirror's activation settings, read in the two steps the variable-length record needs;
// `code` is MDADMN_OK, `unreadable` or the out-of-memory code.
class ActiveSettings {
  public:
    ActiveSettings(const char* alias, int unreadable, int* code);
    ~ActiveSettings();
    ActiveSettings(const ActiveSettings&) = delete;
    ActiveSettings& operator=(const ActiveSettings&) = delete;
    bool ok() const { return rec_ != nullptr; }
    const PG_ACTIVE_TIME* get() const { return rec_; }

  private:
    LPPG_ACTIVE_TIME rec_ = nullptr;
};

// The holder settings of the waits after a failed unmount: what is left of one unmount
// time-out after a holder wait, in rounds of `check_interval`, logged as `check_log` says.
PG_NMP_HOLDERS_CONF umount_wait_settings(const PG_NMP_HOLDERS_CONF& conf, int umountTimeout);

// A configured program or option text split as an unquoted shell line would split it.
std::vector<std::string> words_of(const char* text);

}  // namespace mdadmn
