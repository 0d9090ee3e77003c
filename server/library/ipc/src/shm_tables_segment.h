// Lifecycle shared by the two table segments (shmrm, shmnm).
//
// Their layout follows from three table sizes read from the policy "all"; the head keeps the
// sizes the segment was laid out with. A create or attach whose own sizes differ is refused
// (and logged with both sets) instead of rewriting the head under the programs already
// working on it.
//
// A Layout names the settings record (Info) and the head (Head) and gives:
//   counts(head), counts(info)   the three sizes, in one order
//   set_counts(head, info)       writes the sizes into the head
//   size(info)                   segment bytes
//   bind(base, info), unbind()   the process-local table addresses
//   loadinfo(info), createkeyf(info), kCreate, kAttach (function names of log lines)
//   log_mismatch(log, func, head, info)
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "ipc_module.h"

namespace mox::ipc {

template <class Layout>
class TablesSegment : public moxipc::ObjectModule {
    using Info = typename Layout::Info;
    using Head = typename Layout::Head;

  public:
    explicit TablesSegment(const moxipc::ModuleDesc& desc) : ObjectModule(desc, Kind::segment) {}

    int create() override {
        Info info{};
        creating_ = true;
        int rc = create_with(&info);
        creating_ = false;
        if (rc == 0 && !Layout::mapped() && base_ != nullptr) return refuse();
        return rc;
    }

    int attach() override {
        Info info{};
        current_ = &info;
        int rc = attach_with(&info);
        current_ = nullptr;
        if (rc == 0 && !Layout::mapped()) return refuse();
        return rc;
    }

  protected:
    int loadinfo_any(void* info, bool) override {
        return Layout::loadinfo(static_cast<Info*>(info));
    }
    int createkeyf_any(void* info) override { return Layout::createkeyf(static_cast<Info*>(info)); }
    moxipc::KeyFields keyfields_any(void* info) override {
        return moxipc::key_fields(*static_cast<Info*>(info));
    }
    size_t segment_size(const void* info) const override {
        return Layout::size(*static_cast<const Info*>(info));
    }

    void init_contents(bool fresh, const void* info) override {
        auto& i = *static_cast<const Info*>(info);
        auto& head = *static_cast<Head*>(base_);
        if (!fresh && !same_counts(head, i)) return;  // refused in set_pointers
        Layout::set_counts(head, i);
    }

    void set_pointers(const void* info) override {
        auto& i = *static_cast<const Info*>(info);
        auto& head = *static_cast<Head*>(base_);
        if (!same_counts(head, i)) {
            Layout::log_mismatch(log_, creating_ ? Layout::kCreate : Layout::kAttach, head, i);
            return;
        }
        Layout::bind(base_, i);
    }

    void clear_pointers() override { Layout::unbind(); }

    // A segment smaller than our sizes ask for: tell which sizes it was made with.
    int attach_get_failed(int err) const override {
        if (err != EINVAL || current_ == nullptr) return desc_.rc.get;
        key_t key = ftok(current_->keypath, desc_.project_id);
        int id = key == -1 ? -1 : shmget(key, 0, 0);
        void* addr = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void*>(-1)) return desc_.rc.get;
        Layout::log_mismatch(const_cast<moxipc::ModuleLog&>(log_), Layout::kAttach,
                             *static_cast<const Head*>(addr), *current_);
        shmdt(addr);
        return desc_.rc.settings;
    }

  private:
    static bool same_counts(const Head& h, const Info& i) {
        return Layout::counts(h) == Layout::counts(i);
    }

    // The mapping was made but its layout is not ours: give it back untouched.
    int refuse() {
        ref_ = ref_ > 0 ? 1 : 0;
        detach();
        return desc_.rc.settings;
    }

    const Info* current_ = nullptr;
    bool creating_ = false;
};

}  // namespace mox::ipc
