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
