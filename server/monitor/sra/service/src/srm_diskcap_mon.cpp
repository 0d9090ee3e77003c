// The disk-capacity monitor: one pass per call of the disk-monitor entry. The figures are
// queried by a sampling thread that waits for a start signal between passes; the daemon's
// thread only signals it and watches the pass with a time-out. A thread that overruns is
// abandoned (its mount point marked hung and skipped) and a new one takes over the rest of
// the pass; the abandoned one is joined once it comes back and reports its end. The passes
// are kept in a ring of 640 until the analysis writes them to the monitor report.
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <thread>

#include "sra_event_ids.h"
#include "srm.h"
#include "srm_diskcap.h"
#include "srm_mon.h"
#include "srm_xml.h"

// The daemon's thread replaces this pointer when settings arrive or the monitor quits. Each thread
// control holds its own reference, so a list that was replaced lives on until the last abandoned
// thread using it has ended.
std::shared_ptr<diskcap_watch_list> diskcapacity_analyze_conf_top =
    std::make_shared<diskcap_watch_list>();
int32_t diskcapacity_analyze_conf_cnt = 0;
// A slot shares its sample array with the thread that fills it. Overwriting or clearing a slot
// only drops one reference, so an abandoned thread keeps a valid array.
std::array<diskcapacity_monitor_dat_t, SRM_DISK_PASSES> srm_disk_info;
// Counts passes, not slots: the next slot is this number modulo SRM_DISK_PASSES. for_each_pass
// works out from it which slot is the oldest.
uint32_t diskcapacity_monitor_cnt = 0;
int32_t diskcapacity_stack_size = 0;
std::string srm_disk_mon_fname;

namespace {

using ctl_ptr = std::shared_ptr<diskcapacity_thread_ctl_t>;

// The front control belongs to the thread in use, and the ones behind it were abandoned with
// timeout set to 1. Only the daemon's thread touches the list itself, so it has no lock; the
// fields inside a control are shared and need the control's mutex.
std::list<ctl_ptr> srm_diskcap_thread_ctl_top;  // newest first
// 1 while the front control has a sampling thread that can be used again. Setting it to 0 makes
// the next round of sampling_pass start a new one.
int srm_thread_proc = 0;

class Lock {
  public:
    explicit Lock(diskcapacity_thread_ctl_t& c) : m_(&c.mutex_dat) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pthread_mutex_t* m_;
};

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The body of a sampling thread; it owns one reference to its control (and through it to
// the sample array and the watch list), so nothing it touches goes away under it.
void sampling_thread(const ctl_ptr& c) {
    // The mutex stays locked for the thread's whole life except inside pthread_cond_wait and
    // during a query. The daemon's thread therefore sees the control's fields only at those two
    // points or after the end.
    pthread_mutex_lock(&c->mutex_dat);
    // Each way out has to go through this. Status 2 tells the daemon's thread that a join will not
    // block for long, and the mutex must be released or that thread would hang on its next look at
    // the control.
    const auto end = [&c](const char* why) {
        if (why) lcom_putlog(SRM_TRACE, "%s", why);
        c->status = 2;
        pthread_mutex_unlock(&c->mutex_dat);
    };
    for (;;) {
        if (c->timeout == 1) return end("diskcapacity monitor pthread status timeout(#1)");
        // A reference of its own for this pass, since the daemon's thread may put another list
        // into the control while the mutex is released.
        const std::shared_ptr<diskcap_watch_list> watch = c->watch;
        if (!watch || watch->empty()) return end("diskcapacity monitor pthread ctl data error(#1)");
        c->wait_flag = 1;
        std::shared_ptr<diskcap_samples> samples;
        size_t index = 0;
        for (const auto& e : *watch) {
            if (c->timeout == 1) return end("diskcapacity monitor pthread status timeout(#2)");
            c->mount_point = e->mount_point;
            // True for the first entry only, because the flag is cleared after the start signal.
            // One signal thus drives the whole list, and the next wait comes with the next turn of
            // the outer loop.
            if (c->wait_flag == 1) {
                c->status = 3;
                int tries = 0;
                // The loop tests go and timeout again after each wake-up, so a spurious one starts
                // no pass. Failed waits are retried after 10 ms, and the fourth failure ends the
                // thread.
                while (c->go == 0 && c->timeout == 0) {
                    if (pthread_cond_wait(&c->cond_dat, &c->mutex_dat) == 0) continue;
                    if (++tries > 3) return end("diskcapacity monitor pthread_cond_wait error");
                    sleep_ms(10);
                }
                if (c->timeout == 1) return end("diskcapacity monitor thread end");
                // Consuming the signal here is what lets srmonitor_diskcap_timeout_check tell a
                // finished pass (status 3, go 0) from one that has not begun (status 3, go 1).
                c->go = 0;
                c->wait_flag = 0;
                c->status = 1;
                samples = c->diskcap_info_p;
                if (!samples) return end("diskcapacity monitor pthread ctl data error(#2)");
            }
            if (c->timeout == 1) return end("diskcapacity monitor pthread status timeout(#3)");
            // Skips what is not mounted (0) or nfs (2), what another thread is still querying
            // (status 1) and what this pass has already done (status 2). A replacement thread can
            // therefore walk the list from the start and does only the rest.
            if (e->valid_flag == 1 && e->status == 0) {
                e->status = 1;
                // The query may block without limit on a dead mount. With the mutex held, the
                // daemon's thread could neither notice the overrun nor set timeout, and would hang
                // as well.
                pthread_mutex_unlock(&c->mutex_dat);
                struct statvfs st {};
                // statvfs also succeeds on a plain directory and then gives the figures of the
                // file system around it. The look into the mtab afterwards rejects a mount point
                // that is no longer mounted.
                const bool got = ::statvfs(e->mount_point.c_str(), &st) == 0 &&
                                 srm_mount_check(e->mount_point.c_str(), 1025) == 0;
                pthread_mutex_lock(&c->mutex_dat);
                if (got) {
                    // An abandoned thread must not write its late result, because its replacement
                    // works on the same sample array under a different mutex. It only marks the
                    // entry as done, so that a later pass may query it again.
                    if (c->timeout == 1) {
                        e->status = 2;
                        return end("diskcapacity monitor pthread status timeout(#4)");
                    }
                    // Samples and entries are matched by position, which is why index also
                    // advances for skipped entries. The bound keeps the write inside an array
                    // shorter than the list.
                    if (index < samples->size()) {
                        diskcapacity_info_t& s = (*samples)[index];
                        s.f_bsize = static_cast<uint32_t>(st.f_bsize);
                        s.f_frsize = static_cast<uint32_t>(st.f_frsize);
                        s.f_blocks = static_cast<uint32_t>(st.f_blocks);
                        s.f_bfree = static_cast<uint32_t>(st.f_bfree);
                        s.f_bavail = static_cast<uint32_t>(st.f_bavail);
                        s.f_files = static_cast<uint32_t>(st.f_files);
                        s.f_ffree = static_cast<uint32_t>(st.f_ffree);
                        s.f_favail = static_cast<uint32_t>(st.f_favail);
                        s.f_fsid = static_cast<uint32_t>(st.f_fsid);
                        s.f_flag = static_cast<uint32_t>(st.f_flag);
                        s.f_namemax = static_cast<uint32_t>(st.f_namemax);
                        // Marks the figures as present. Without it, mount_element writes the mount
                        // point's name with empty figures.
                        s.proc_stat = 1;
                    }
                }
                e->status = 2;
            }
            ++index;
        }
    }
}

void* srm_thread_statvfs(void* arg) {
    // Takes over the heap copy of the control's pointer made by start_thread and frees it at the
    // end. That drops this thread's reference, possibly the last one.
    std::unique_ptr<ctl_ptr> owned(static_cast<ctl_ptr*>(arg));
    if (!owned || !*owned) {
        lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread receive data error");
        return nullptr;
    }
    sampling_thread(*owned);
    return nullptr;
}

// Runs before the pass, so a mount that never answers still appears in the report under its name.
// The samples follow the order of the watch list, on which the sampling thread's index relies.
void srmonitor_diskcap_mount_point_data_set(diskcap_samples& samples) {
    const diskcap_watch_list& w = *diskcapacity_analyze_conf_top;
    for (size_t i = 0; i < samples.size() && i < w.size(); ++i) {
        samples[i].mount_point = w[i]->mount_point.substr(0, 1024);
        samples[i].devname = w[i]->devname.substr(0, 1024);
        samples[i].mnt_type = w[i]->mnt_type.substr(0, 64);
    }
}

// Marks the watch-list entry of the control's mount point hung (1) or free again (0).
int srmonitor_diskcap_conf_stat_set(diskcapacity_thread_ctl_t& c, int value) {
    // The name is copied under the control's mutex because the sampling thread changes it. The
    // search works on the current watch list and returns -1 when that has no such entry, for
    // example after new settings.
    std::string mp;
    {
        Lock l(c);
        mp = c.mount_point;
    }
    for (auto& e : *diskcapacity_analyze_conf_top) {
        if (e->mount_point == mp) {
            e->timeout = value;
            return 0;
        }
    }
    return -1;
}

int srmonitor_diskcap_conf_timeout_cnt() {
    int n = 0;
    for (auto& e : *diskcapacity_analyze_conf_top) n += e->timeout == 1;
    return n;
}

// pthread_join blocks until the thread has ended, so the callers first wait for status 2. Clearing
// started prevents a second join, which would be undefined.
void join(diskcapacity_thread_ctl_t& c) {
    if (c.started) pthread_join(c.thread_id, nullptr);
    c.started = false;
}

// Collects the abandoned threads that have come back: it joins them, frees their mount points for
// the hung count and drops their controls. The result counts all controls left, including that of
// the thread in use.
int srmonitor_diskcap_thread_data_mnt() {
    for (auto it = srm_diskcap_thread_ctl_top.begin(); it != srm_diskcap_thread_ctl_top.end();) {
        diskcapacity_thread_ctl_t& c = **it;
        bool ended = false;
        std::string mp;
        {
            Lock l(c);
            ended = c.timeout == 1 && c.status == 2;
            mp = c.mount_point;
        }
        if (!ended) {
            ++it;
            continue;
        }
        lcom_putlog(SRM_TRACE, "diskcapacity pthread proc was late and ended. : mount-point(%s)",
                    mp.c_str());
        join(c);
        srmonitor_diskcap_conf_stat_set(c, 0);
        it = srm_diskcap_thread_ctl_top.erase(it);
    }
    return static_cast<int>(srm_diskcap_thread_ctl_top.size());
}

// Prepares the front control for a pass. One that is still in use is given the new samples and the
// current watch list; if it was abandoned or there is none, a fresh control goes to the front. On
// a retry the replacement gets the same samples, so figures already collected are kept.
int srmonitor_diskcap_thread_data_set(const std::shared_ptr<diskcap_samples>& samples) {
    if (!srm_diskcap_thread_ctl_top.empty()) {
        diskcapacity_thread_ctl_t& c = *srm_diskcap_thread_ctl_top.front();
        Lock l(c);
        if (c.timeout != 1) {
            c.status = 0;
            c.timeout = 0;
            c.mount_point.clear();
            c.diskcap_info_p = samples;
            c.watch = diskcapacity_analyze_conf_top;
            return 0;
        }
    }
    auto c = std::make_shared<diskcapacity_thread_ctl_t>();
    c->diskcap_info_p = samples;
    c->watch = diskcapacity_analyze_conf_top;
    srm_diskcap_thread_ctl_top.push_front(std::move(c));
    return 0;
}

int srmonitor_diskcap_wait_flag_check(diskcapacity_thread_ctl_t& c) {
    Lock l(c);
    // The thread sets this flag with the mutex held and next releases it in pthread_cond_wait.
    // Seeing 1 under the lock therefore means that a running thread has reached its wait.
    return c.wait_flag == 1 ? 0 : -1;
}

// A new thread needs a moment to reach its wait, so after the first look this polls 500 times at
// 10 ms, about 5 s, before giving up.
int srmonitor_diskcap_ready_check(diskcapacity_thread_ctl_t& c) {
    if (srmonitor_diskcap_wait_flag_check(c) == 0) return 0;
    for (int i = 0; i < 500; ++i) {
        sleep_ms(10);
        if (srmonitor_diskcap_wait_flag_check(c) == 0) return 0;
    }
    lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread_cond_wait not ready");
    return -1;
}

int srmonitor_diskcap_send_signal(diskcapacity_thread_ctl_t& c) {
    if (srmonitor_diskcap_ready_check(c) != 0) return -1;
    Lock l(c);
    // Set under the mutex and before the signal. The thread tests go and not the signal itself, so
    // the start can't get lost between its test and its wait.
    c.go = 1;
    for (int i = 0; i <= 3; ++i) {
        if (pthread_cond_signal(&c.cond_dat) == 0) return 0;
        sleep_ms(10);
    }
    lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread_cond_signal send error");
    return -1;
}

// Gives a pass about 4 s in total: 1 s at first, then up to 300 more waits of 10 ms. The limit
// covers the whole list and not a single mount. The daemon's thread is held for at least 1 s even
// when the pass ends at once.
int srmonitor_diskcap_timeout_check(diskcapacity_thread_ctl_t& c) {
    sleep_ms(1000);
    for (int i = 0; i <= 300; ++i) {
        if (i > 0) sleep_ms(10);
        Lock l(c);
        // Waiting with the signal still unread is the state before the pass, not after.
        if (c.status == 2 || (c.status == 3 && c.go == 0)) return 0;
    }
    {
        Lock l(c);
        // From here on the thread counts as abandoned: it writes no more samples and ends at its
        // next test of this flag.
        c.timeout = 1;
    }
    lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread timeout");
    return -1;
}

int start_thread(const ctl_ptr& c) {
    pthread_attr_t attr;
    pthread_attr_t* use = nullptr;
    // A size of 0 keeps the system's default. If the attribute can't be set up, for example
    // because the size is below the system's minimum, the thread is still started, with the
    // default stack.
    if (diskcapacity_stack_size > 0) {
        if (pthread_attr_init(&attr) != 0) {
            lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread_attr_init error");
        } else if (pthread_attr_setstacksize(&attr, static_cast<size_t>(diskcapacity_stack_size)) !=
                   0) {
            lcom_putlog(SRM_TRACE, "diskcapacity monitor pthread_attr_setstacksize error");
            pthread_attr_destroy(&attr);
        } else {
            use = &attr;
        }
    }
    // The thread starts with the process's signals blocked, so none is ever delivered to
    // it: a signal taken while it waits in a query interrupts the query (a FUSE or
    // interruptible NFS mount answers it at once), and a hung mount would then be queried,
    // and hang a thread, again. The daemon's thread blocks every signal for a moment while
    // it starts a command, and a child's SIGCHLD in that moment would otherwise land here.
    // Faults stay unblocked for the sanitizers' reports.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // The thread gets its own counted pointer, so the control outlives its removal from the list.
    // Ownership passes over only if pthread_create succeeds, so the failure branch below has to
    // delete it.
    auto* arg = new ctl_ptr(c);
    const int rc = pthread_create(&c->thread_id, use, srm_thread_statvfs, arg);
    // A new thread inherits the mask in force at its creation, so the caller's mask can be
    // restored right away, whether or not the creation worked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (use) pthread_attr_destroy(use);
    if (rc != 0) {
        delete arg;
        return -1;
    }
    c->started = true;
    return 0;
}

}  // namespace

int srmonitor_diskcap_mon_init(const char* data_dir) {
    // The name is appended without a separator, so data_dir has to end in a slash.
    srm_disk_mon_fname = std::string(data_dir) + "vudod_diskcapacity_monitor_list.xml";
    diskcapacity_monitor_cnt = 0;
    srm_diskcap_mon_area_clear();
    // The result is not needed: when the file can't be read the stack size stays 0, and the
    // threads run with the default stack.
    srm_diskcap_read_dovuze_file();
    return 0;
}

namespace {

// The sampling thread's pass over the watch list into `samples`, with the abandonment of a
// query that overruns; a pass counted in the ring when `stored`.
int sampling_pass(const std::shared_ptr<diskcap_samples>& samples, bool stored) {
    // Called on each way out, failures included, because srmonitor_disk_monitor has already filled
    // the slot. Without the count the next pass would overwrite that slot, and its mounts would be
    // missing from the report.
    const auto counted = [stored] {
        if (stored) ++diskcapacity_monitor_cnt;
    };
    // Each round collects returned threads, checks the limits, prepares a control, makes sure it
    // has a thread, signals it and waits. An overrun abandons the thread and goes round again with
    // a new one. Every abandoned control stays in the list until its thread ends, so the limit
    // below also bounds the number of rounds.
    for (;;) {
        // The limit keeps dead mounts from using up threads without end. The pass then ends with
        // 0, and the mounts not reached have names but no figures.
        if (srmonitor_diskcap_thread_data_mnt() > 10) {
            lcom_putlog(SRM_TRACE,
                        "diskcapacity monitor processing end : timeout thread MAX(10) over ");
            counted();
            return 0;
        }
        if (srmonitor_diskcap_conf_timeout_cnt() > 10) {
            lcom_putlog(SRM_TRACE,
                        "diskcapacity monitor processing end : timeout mount_point MAX(10) over ");
            counted();
            return 0;
        }
        if (srmonitor_diskcap_thread_data_set(samples) != 0) {
            lcom_putlog(SRM_TRACE, "diskcapacity monitor processing end : thread ctl data error");
            counted();
            return -1;
        }
        const ctl_ptr c = srm_diskcap_thread_ctl_top.front();
        // A thread that finished its last pass is waiting and is used again; a new one is started
        // only for the first pass or after an abandonment.
        if (srm_thread_proc == 0) {
            if (start_thread(c) != 0) {
                lcom_putlog(SRM_ERROR, "pthread_create(3) fail. [%s]", "srmonitor_disk_monitor");
                srm_event(sra_ev::thread_failed.id, "srmonitor_disk_monitor");
                // This control never had a thread. Left at the front, it would be taken for one in
                // use by the next pass.
                srm_diskcap_thread_ctl_top.pop_front();
                counted();
                lcom_putlog(SRM_TRACE, "diskcapacity monitor processing end");
                return -1;
            }
            srm_thread_proc = 1;
        }
        // A thread that never becomes ready or can't be signalled is given up like one that
        // overran, and the pass is tried again with another.
        if (srmonitor_diskcap_send_signal(*c) != 0) {
            srmonitor_diskcap_conf_stat_set(*c, 1);
            std::string mp;
            {
                Lock l(*c);
                c->timeout = 1;
                mp = c->mount_point;
            }
            srm_thread_proc = 0;
            lcom_putlog(SRM_TRACE, "diskcapacity monitor processing retry signal: mount_point(%s)",
                        mp.c_str());
            continue;
        }
        if (srmonitor_diskcap_timeout_check(*c) == 0) {
            counted();
            lcom_putlog(SRM_TRACE, "diskcapacity monitor processing end");
            return 0;
        }
        // Marks the entry as hung, which srmonitor_diskcap_conf_timeout_cnt counts. The mark goes
        // away when srmonitor_diskcap_thread_data_mnt collects the thread.
        srmonitor_diskcap_conf_stat_set(*c, 1);
        std::string mp;
        {
            Lock l(*c);
            mp = c->mount_point;
        }
        srm_thread_proc = 0;
        lcom_putlog(SRM_TRACE, "diskcapacity monitor processing retry timeout: mount_point(%s)",
                    mp.c_str());
    }
}

}  // namespace

int srmonitor_disk_monitor() {
    lcom_putlog(SRM_TRACE, "diskcapacity monitor processing start");
    const std::shared_ptr<diskcap_watch_list> watch = diskcapacity_analyze_conf_top;
    if (watch->empty() || diskcapacity_analyze_conf_cnt <= 0 || !diskcapacity_analyzed_present) {
        lcom_putlog(SRM_TRACE, "diskcapacity monitor processing end");
        return 0;
    }
    // Has to come before each pass: besides picking up mounts and unmounts, it sets finished
    // entries from status 2 back to 0, and without that nothing would be queried again. If the
    // table can't be read, the ring is left untouched.
    if (srm_check_fstab(1, *watch) != 0) return -1;
    auto samples = std::make_shared<diskcap_samples>(watch->size());
    // Once the ring is full the oldest pass is overwritten: with 640 slots, a count of 641 selects
    // slot 1.
    diskcapacity_monitor_dat_t& slot = srm_disk_info[diskcapacity_monitor_cnt % SRM_DISK_PASSES];
    slot.disk_info_p = samples;
    slot.timestamp = std::time(nullptr);
    srmonitor_diskcap_mount_point_data_set(*samples);
    return sampling_pass(samples, true);
}

// Samples once outside the ring, so the pass is neither counted nor written to the monitor report;
// the caller gets the array instead. It does not read the mtab and relies on the mount state set
// when the settings were read. Entries that gave no answer keep the proc_stat they started with,
// so the caller has to look at it.
std::shared_ptr<diskcap_samples> srm_diskcap_startup_pass() {
    lcom_putlog(SRM_TRACE, "diskcapacity monitor processing start");
    auto samples = std::make_shared<diskcap_samples>(diskcapacity_analyze_conf_top->size());
    if (samples->empty()) {
        lcom_putlog(SRM_TRACE, "diskcapacity monitor processing end");
        return samples;
    }
    srmonitor_diskcap_mount_point_data_set(*samples);
    sampling_pass(samples, false);
    return samples;
}

namespace {

// One element of a disk report: filled when valid and the formatted text (at most 63
// characters) is not empty. Mount points and device names come from outside, so texts
// are escaped after the cut.
int srm_xml_data_conv(FILE* fp, int valid, const char* tag, const std::string& text) {
    if (!fp) {
        lcom_putlog(SRM_TRACE, "srm_xml_element_add error fp is NULL");
        return -1;
    }
    const std::string cut = text.substr(0, 63);
    if (valid == 0 || cut.empty()) return srm_xml_element_none(fp, tag);
    return srm_xml_add_escaped(fp, tag, cut.c_str(), "srm_xml_data_conv");
}

int mount_element(FILE* fp, diskcapacity_info_t& s) {
    // With a proc_stat of 0 or 4 there are no figures to show. The elements are then written
    // without a value, so the report has the same structure for each mount.
    const int v = s.proc_stat != 0 && s.proc_stat != 4;
    const auto u = [](uint32_t n) { return std::to_string(n); };
    const struct {
        const char* tag;
        std::string text;
    } figures[] = {
        {"BlockSize", u(s.f_bsize)},      {"FragmentSize", u(s.f_frsize)},
        {"TotalBlocks", u(s.f_blocks)},   {"TotalFreeBlocks", u(s.f_bfree)},
        {"FreeBlocks", u(s.f_bavail)},    {"TotalInode", u(s.f_files)},
        {"TotalFreeInode", u(s.f_ffree)}, {"FreeInode ", u(s.f_favail)},
        {"FileSystemID", u(s.f_fsid)},    {"MountFlag", u(s.f_flag)},
        {"NameMax", u(s.f_namemax)},      {"DeviceName", s.devname},
    };
    // Every step depends on ok, so nothing more is written after the first failure.
    bool ok = srm_xml_element_start(fp, "Mount") == 0 &&
              srm_xml_data_conv(fp, 1, "MountPoint", s.mount_point) == 0;
    for (const auto& f : figures) ok = ok && srm_xml_data_conv(fp, v, f.tag, f.text) == 0;
    for (const char* tag : {"AvailableFreeSpace", "TotalFreeSpace", "TotalSize"})
        ok = ok && srm_xml_element_none(fp, tag) == 0;
    ok = ok && srm_xml_element_end(fp, "Mount") == 0;
    // Marks the mount as written only after its closing tag, so one that failed part way is not
    // skipped by a later call.
    if (ok) s.proc_stat = 3;
    return ok ? 0 : -1;
}

// The stored passes oldest first.
template <typename F>
void for_each_pass(F f) {
    // Until the ring is full the passes start at slot 0. After 642 passes in 640 slots the oldest
    // is in slot 2, and the walk goes from 2 to 639 and then to 0 and 1. Empty slots are passed
    // over, and a false from f ends the walk.
    const uint32_t n = diskcapacity_monitor_cnt;
    const uint32_t count = n >= SRM_DISK_PASSES ? SRM_DISK_PASSES : n;
    const uint32_t first = n >= SRM_DISK_PASSES ? n % SRM_DISK_PASSES : 0;
    for (uint32_t i = 0; i < count; ++i) {
        diskcapacity_monitor_dat_t& d = srm_disk_info[(first + i) % SRM_DISK_PASSES];
        if (d.disk_info_p && !f(d)) return;
    }
}

}  // namespace

int srmonitor_diskcap_monitor_xml() {
    lcom_putlog(SRM_TRACE, "diskcapacity monitor xml out put start");
    if (diskcapacity_monitor_cnt == 0) {
        lcom_putlog(SRM_TRACE, "diskcapacity monitor xml data nothing out put end");
        return 0;
    }
    const int r = srm_xml_append(
        srm_disk_mon_fname.c_str(), "vudod_diskcapacity_monitor_list",
        "srmonitor_diskcap_monitor_xml", [](FILE* fp) -> const char* {
            // Holds the text that names the failed step and stays null when all went well. It also
            // stops the walk, so no further pass is written after a broken one.
            const char* failed = nullptr;
            for_each_pass([&](diskcapacity_monitor_dat_t& d) {
                if (srm_xml_element_start(fp, "Monitor") != 0) {
                    failed = "diskcapacity monitor srm_xml_element_start";
                } else if (srm_xml_com_header(fp, 1, nodename.c_str(), osversion.c_str(),
                                              d.timestamp, time_zone.c_str()) != 0) {
                    failed = "diskcapacity monitor srm_xml_com_header";
                } else if (srm_xml_element_start(fp, "MountList") != 0) {
                    failed = "diskcapacity monitor srm_xml_element_start";
                } else {
                    for (diskcapacity_info_t& s : *d.disk_info_p) {
                        // 3 means already written, so a second call over the same ring does not
                        // repeat a mount's figures.
                        if (s.proc_stat == 3) continue;
                        if (mount_element(fp, s) != 0) {
                            failed = "diskcapacity monitor srm_xml_element_start";
                            return false;
                        }
                    }
                    if (srm_xml_element_end(fp, "MountList") != 0 ||
                        srm_xml_element_end(fp, "Monitor") != 0)
                        failed = "diskcapacity monitor srm_xml_element_end";
                }
                return failed == nullptr;
            });
            return failed;
        });
    if (r == 0) lcom_putlog(SRM_TRACE, "diskcapacity monitor xml out put end");
    return r;
}

int srmonitor_diskmon_logctl(uint64_t size, int32_t keep) {
    srm_com_logctl(srm_disk_mon_fname.c_str(), &srm_mon_movetime, size, keep, 0, 0);
    return 0;
}

// Drops the ring's references but leaves the pass count alone, so a caller has to reset
// diskcapacity_monitor_cnt as well, as the init and quit functions do.
void srm_diskcap_mon_area_clear() {
    for (diskcapacity_monitor_dat_t& d : srm_disk_info) d = {};
}

namespace {

// Ends the sampling threads: each is told to stop and woken; those that end within 30 s
// together are joined and freed, one still blocked in a query stays behind with what it
// owns.
void srmonitor_diskcap_thread_data_clr() {
    for (const ctl_ptr& c : srm_diskcap_thread_ctl_top) {
        Lock l(*c);
        c->timeout = 1;
        // Wakes a thread that waits for its next pass; it then sees timeout and ends. The flag is
        // set under the same mutex beforehand, so the thread can't miss it between its test and
        // its wait.
        pthread_cond_broadcast(&c->cond_dat);
    }
    // One deadline for all threads together, so several hung ones delay the end by 30 s and not by
    // 30 s each. After it has passed, each remaining control still gets one look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto it = srm_diskcap_thread_ctl_top.begin(); it != srm_diskcap_thread_ctl_top.end();) {
        diskcapacity_thread_ctl_t& c = **it;
        bool ended = false;
        for (;;) {
            {
                Lock l(c);
                // A control without a running thread will never reach status 2, so it counts as
                // ended, and join leaves it alone.
                ended = c.status == 2 || !c.started;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) break;
            sleep_ms(10);
        }
        // Joining this thread could block for good, so its control stays in the list. The thread's
        // own reference keeps the samples and the watch list valid for as long as it is stuck.
        if (!ended) {
            std::string mp;
            {
                Lock l(c);
                mp = c.mount_point;
            }
            lcom_putlog(SRM_TRACE, "diskcapacity monitor processing retry clr : mount_point(%s)",
                        mp.c_str());
            ++it;
            continue;
        }
        join(c);
        it = srm_diskcap_thread_ctl_top.erase(it);
    }
    // No thread is left for use. Should passes start again, the remaining controls have timeout
    // set, so srmonitor_diskcap_thread_data_set puts a fresh one in front of them.
    srm_thread_proc = 0;
}

}  // namespace

void srm_diskcap_quit() {
    // Has to come first, because it writes out the stored passes that the next two lines discard.
    srmonitor_diskcap_monitor_xml();
    srm_diskcap_mon_area_clear();
    diskcapacity_monitor_cnt = 0;
    diskcapacity_analyzed_datp.clear();
    diskcapacity_analyzed_present = false;
    srmonitor_diskcap_thread_data_clr();
    // Replaced by a new list and not emptied in place, since a thread left behind in a query still
    // uses an entry of the old one.
    diskcapacity_analyze_conf_top = std::make_shared<diskcap_watch_list>();
    diskcapacity_analyze_conf_cnt = 0;
}
