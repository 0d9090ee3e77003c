// The analysis run: every held sample not yet judged is judged against the settings, the
// system figures and the users first, then each process; the records keep counts, highs
// and error times from run to run. The report is written, ignored and ended processes
// leave, the store step lets the samples go, and a clean run runs the clear command.
#include "srm_ana.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>

#include "sra_event_ids.h"
#include "srm.h"
#include "srm_ana_conf.h"

// The records kept from run to run. The search functions hand out pointers into its vectors, which
// a later insertion or removal can make stale.
analyze_info srm_analyze_info;
// Set to 0 at the start of a run and to -1 by any error raised in it; it is how the judging
// functions report, since their return values are not used for that.
int32_t srm_ana_act = 0;
int32_t g_srm_action_type = 0;
// One bit for each kind of check, kept by srm_ana_result_check.
int32_t g_analyze_result = 0;

namespace {

void no_memory(const char* who) {
    lcom_putlog(SRM_ERROR, "malloc(3) fail. [%s]", who);
    srm_event(sra_ev::nomem.id, who);
}

// The threshold rule of the system figures: a sample at the threshold counts, a count
// that reaches the setting raises the figure's bit once per run; below it starts anew.
void judge_system(bool at, uint32_t& count, int32_t need, int32_t bit, time_t& err_time,
                  time_t when) {
    analyze_sys_info& s = srm_analyze_info.sysinfo;
    // With need at 3, the samples at, at, below, at, at, at count 1, 2, 0, 1, 2, 3 and raise the
    // bit on the last. The count is not cleared when the bit is raised, so a condition that lasts
    // into the next run raises it again there with the first sample.
    if (!at) {
        count = 0;
        return;
    }
    ++count;
    if (!(s.error_flag & bit) && static_cast<int64_t>(count) >= need) {
        // An error already raised in the previous run keeps its time, so err_time tells when the
        // condition began.
        if (!(s.old_error_flag & bit)) err_time = when;
        s.error_flag |= bit;
        srm_ana_act = -1;
    }
}

// Callers test error_flag first, so this is reached once per run for each bit. As with the system
// figures, an error carried over from the previous run keeps its first time.
void raise_proc(analyze_proc_info& p, int32_t bit, time_t& err_time, time_t when) {
    if (!(p.old_error_flag & bit)) err_time = when;
    p.error_flag |= bit;
    srm_ana_act = -1;
}

// A new high of a growing figure: the first value starts the record, each higher one
// counts. The counts are never set back while the record lives.
void new_high(uint32_t value, uint32_t& first, uint32_t& max, uint32_t& count) {
    // The values 100, 100, 120, 110, 130 leave first 100, max 130 and count 2. A first value of 0
    // does not start the record; the next value other than 0 does.
    if (first == 0) first = max = value;
    if (value > max) {
        ++count;
        max = value;
    }
}

// Reads the hard limit of the calling process. No limit comes back as RLIM_INFINITY, on Linux the
// largest 64-bit value, so a share of it is practically out of reach. The 0 returned on failure is
// no limit, so ok must be looked at.
uint64_t hard_limit(int resource, bool& ok) {
    struct rlimit rl {};
    ok = ::getrlimit(resource, &rl) == 0;
    return ok ? static_cast<uint64_t>(rl.rlim_max) : 0;
}

}  // namespace

// Drops the process and user records as well as the counts, highs and error flags of the system.
void srm_ana_init_resource() {
    srm_analyze_info = analyze_info{};
}

// Finds the record of a user or adds an empty one; uid and name must both match. nullptr means a
// null name or no memory.
analyze_userinfo* srm_ana_sys_search_userinfo(uint64_t uid, const char* user) {
    if (!user) {
        lcom_putlog(SRM_TRACE, "Input data is NULL. [%s]", "srm_ana_sys_search_userinfo");
        return nullptr;
    }
    std::vector<analyze_userinfo>& users = srm_analyze_info.sysinfo.user;
    for (analyze_userinfo& u : users)
        if (u.uid == uid && u.user == user) return &u;
    try {
        analyze_userinfo u;
        u.uid = uid;
        u.user = std::string(user).substr(0, 31);
        users.push_back(std::move(u));
    } catch (const std::bad_alloc&) {
        no_memory("srm_ana_sys_search_userinfo");
        return nullptr;
    }
    // Adding another user may move the vector, so the pointer is for use before the next call.
    return &users.back();
}

// Finds the record of a process or adds one, so counts go on from run to run for the same pid and
// name. nullptr means a null name or no memory, and the caller stops on it.
analyze_proc_info* srm_ana_proc_search_procinfo_ana(pid_t pid, const char* cmd) {
    if (!cmd) {
        lcom_putlog(SRM_TRACE, "Input data is NULL. [%s]", "srm_ana_proc_search_procinfo_ana");
        return nullptr;
    }
    std::vector<analyze_proc_info>& procs = srm_analyze_info.procinfo_top;
    // The list is in ascending pid; a pid may be held twice under two names (a new
    // program, or a pid used again), so the scan goes on over equal pids.
    auto it = std::lower_bound(procs.begin(), procs.end(), pid,
                               [](const analyze_proc_info& p, pid_t v) { return p.pid < v; });
    for (; it != procs.end() && it->pid == pid; ++it)
        if (it->pname == cmd) return &*it;
    try {
        analyze_proc_info p;
        p.pid = pid;
        p.pname = cmd;
        // The scan has left it just past the equal pids, so inserting here keeps the order that
        // lower_bound needs: a new name for pid 20 in 10, 20, 30 goes in before 30. The insertion
        // may move the records, so earlier pointers are stale.
        return &*procs.insert(it, std::move(p));
    } catch (const std::bad_alloc&) {
        no_memory("srm_ana_proc_search_procinfo_ana");
        return nullptr;
    }
}

const psmon_procinfo* srm_ana_proc_search_procinfo_mon(const std::vector<psmon_procinfo>& list,
                                                       pid_t pid, const char* cmd) {
    if (!cmd) {
        lcom_putlog(SRM_TRACE, "Input data is NULL. [%s]", "srm_ana_proc_search_procinfo_mon");
        return nullptr;
    }
    // A binary search, so the sample's list must be in ascending pid.
    auto it = std::lower_bound(list.begin(), list.end(), pid,
                               [](const psmon_procinfo& p, pid_t v) { return p.pid < v; });
    for (; it != list.end() && it->pid == pid; ++it) {
        const std::string& name = it->name();
        // A process without a name matches nothing, not even an empty cmd.
        if (!name.empty() && name == cmd) return &*it;
    }
    return nullptr;
}

// Returns the entry that switches analysis off for this command line, or nullptr. For
// "/opt/bin/foo -d" an entry may be the whole text, "/opt/bin/foo" or "foo".
const std::string* srm_ana_proc_search_ignorefile(const char* cmd) {
    if (!cmd) return nullptr;
    const std::string_view name(cmd);
    // The first word, from at most 4096 characters, and its last path component.
    const std::string_view head = name.substr(0, 4096);
    const std::string_view word = head.substr(0, head.find(' '));
    const size_t slash = word.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
    for (std::string& entry : srm_ignore_names) {
        // Trims the line end in the shared list, so this has an effect just the first time an
        // entry is seen.
        if (const size_t lf = entry.find('\n'); lf != std::string::npos) entry.erase(lf);
        if (name == entry) {
            lcom_putlog(SRM_DEBUG, "analyze off (1). [PROCNAME=%s, IGNORE PROCNAME=%s]", cmd,
                        entry.c_str());
            return &entry;
        }
        if (word == entry) {
            // The view has no NUL at the end of the word, so a string is made for the %s.
            lcom_putlog(SRM_DEBUG, "analyze off (2). [PROCNAME=%s, IGNORE PROCNAME=%s]",
                        std::string(word).c_str(), entry.c_str());
            return &entry;
        }
        if (base == entry) {
            lcom_putlog(SRM_DEBUG, "analyze off (3). [PROCNAME=%s, IGNORE PROCNAME=%s]",
                        std::string(base).c_str(), entry.c_str());
            return &entry;
        }
    }
    return nullptr;
}

// Judges the process count of each user in one sample against the share uproc_rate of the hard
// limit. It is called once per unjudged sample, so uproc_count counts samples in a row.
int srm_ana_sys_analyze_uproc(const psmon_resource_data& resource) {
    const system_setting& conf = srm_analyze_conf.system;
    if (conf.system_valid != 1 || conf.uproc_rate == 0) return 0;
    std::vector<analyze_userinfo>& users = srm_analyze_info.sysinfo.user;
    // Cleared first, so that after the loop over the sample the flag tells which known users were
    // missing from it.
    for (analyze_userinfo& u : users) u.mon_exist_flg = 0;
    for (const monitor_userinfo& m : resource.sinfo.usr) {
        if (m.user == "root") continue;
        analyze_userinfo* u = srm_ana_sys_search_userinfo(m.uid, m.user.c_str());
        if (!u) continue;
        u->uproc = m.uproc;
        u->mon_exist_flg = 1;
    }
    bool ok = false;
    const uint64_t limit = hard_limit(RLIMIT_NPROC, ok);
    if (!ok) {
        lcom_putlog(SRM_TRACE, "getrlimit(2) fail. errno=%d.", errno);
        return -1;
    }
    for (analyze_userinfo& u : users) {
        u.uproc_limitl = limit;
        // A user missing from the sample has no processes now; the old figure would otherwise be
        // judged again.
        if (!u.mon_exist_flg) u.uproc = 0;
        // With a limit of 1000 and a rate of 0.8, 800 processes count and 799 set the count back
        // to 0.
        if (static_cast<double>(u.uproc) >= static_cast<double>(limit) * conf.uproc_rate) {
            ++u.uproc_count;
            // The error mark is held per user, so one user's error does not hide another's in the
            // same run, although they share one system bit.
            if (u.error != 1 && static_cast<int64_t>(u.uproc_count) >= conf.uproc_count) {
                srm_analyze_info.sysinfo.error_flag |= SRM_SYS_UPROC;
                u.error = 1;
                if (u.old_error == 0) u.time = resource.timestamp;
                srm_ana_act = -1;
            }
        } else {
            u.uproc_count = 0;
        }
    }
    return 0;
}

// Drops users whose last judged sample showed no processes. It runs at the start of a run, so such
// a user is still in the records when the previous run's results are stored.
void srm_ana_sys_free_user() {
    std::vector<analyze_userinfo>& users = srm_analyze_info.sysinfo.user;
    std::erase_if(users, [](const analyze_userinfo& u) { return u.uproc == 0; });
}

// Judges the system figures and the users of every sample not yet finished. It must run before
// srm_ana_proc_analyze, which marks samples finished.
int srm_ana_sys_analyze() {
    analyze_sys_info& s = srm_analyze_info.sysinfo;
    const system_setting& conf = srm_analyze_conf.system;
    // The old flags must be taken before the clearing; they decide whether an error raised in this
    // run is new or goes on.
    s.old_error_flag = s.error_flag;
    s.error_flag = 0;
    srm_ana_sys_free_user();
    for (analyze_userinfo& u : s.user) {
        u.old_error = u.error;
        u.error = 0;
    }

    // Busy rates of every held sample, each against the one before it.
    cpuinformation prev = old_cpuinfo;
    // Finished samples are included, because the next one needs them as its predecessor.
    for (auto& d : res_data_p) {
        // A sample without CPU figures is passed over and prev stays, so the next complete one is
        // measured across the gap.
        if (d->sinfo.analyze_invalid & SRM_INVALID_CPU) continue;
        cpuinformation& c = d->sinfo.cpuinfo;
        // The times are running totals, so the rate comes from differences: 30 busy out of a total
        // of 120 gives 0.25. No elapsed time gives 0 and avoids a division by zero.
        const uint64_t busy = (c.time_user - prev.time_user) + (c.time_nice - prev.time_nice) +
                              (c.time_system - prev.time_system) + (c.time_intr - prev.time_intr) +
                              (c.time_sintr - prev.time_sintr);
        const uint64_t total = c.time_total - prev.time_total;
        c.utilization = total == 0 ? 0 : static_cast<double>(busy) / static_cast<double>(total);
        prev = c;
    }

    const bool on = conf.system_valid == 1;
    for (auto& d : res_data_p) {
        if (d->analyze_finish == 1) continue;
        const psmon_sysinfo& si = d->sinfo;
        // One bit for each figure. A figure that is missing is not judged and its count stays as
        // it was; the other figures of the sample are still judged.
        const int32_t bad = si.analyze_invalid;
        const time_t when = d->timestamp;
        if (bad)
            lcom_putlog(SRM_TRACE,
                        "System information is not analyzed because it is not complete. "
                        "(time=%d, flag=0x%x)",
                        d->timestamp, static_cast<unsigned>(bad));
        // Set outside the check, so the record holds the current rate even when the CPU setting is
        // off.
        s.cpu_utilization = si.cpuinfo.utilization;
        if (on && conf.cpu_rate != 0 && !(bad & SRM_INVALID_CPU)) {
            s.cpu_utilization_max = std::max(s.cpu_utilization_max, s.cpu_utilization);
            judge_system(s.cpu_utilization >= conf.cpu_rate, s.cpu_count, conf.cpu_count,
                         SRM_SYS_CPU, s.cpu_err_time, when);
        }
        if (on && conf.mem_rate != 0 && !(bad & SRM_INVALID_MEMORY)) {
            // Buffers and cache are not counted as used: 1000 in all with 200 free, 50 in buffers
            // and 150 in cache gives 600, which reaches a mem_rate of 0.6.
            s.memsize = si.memsize - (si.memfree + si.bufsize + si.cachesize);
            s.memsize_total = si.memsize;
            if (s.memsize_first == 0) s.memsize_first = s.memsize;
            s.memsize_max = std::max(s.memsize_max, s.memsize);
            judge_system(
                static_cast<double>(s.memsize) >= static_cast<double>(si.memsize) * conf.mem_rate,
                s.memsize_count, conf.mem_count, SRM_SYS_MEMORY, s.memsize_err_time, when);
        }
        if (on && conf.swap_rate != 0 && !(bad & SRM_INVALID_SWAP)) {
            s.swap = si.swapsize - si.swapfree;
            s.swap_total = si.swapsize;
            if (s.swap_first == 0) s.swap_first = s.swap;
            s.swap_max = std::max(s.swap_max, s.swap);
            judge_system(
                static_cast<double>(s.swap) >= static_cast<double>(si.swapsize) * conf.swap_rate,
                s.swap_count, conf.swap_count, SRM_SYS_SWAP, s.swap_err_time, when);
        }
        s.nfile = si.nfile;
        s.nfile_limit = si.nfile_limit;
        if (on && conf.file_rate != 0 && !(bad & SRM_INVALID_FILE)) {
            if (s.nfile_first == 0) s.nfile_first = s.nfile;
            s.nfile_max = std::max(s.nfile_max, s.nfile);
            judge_system(
                static_cast<double>(s.nfile) >= static_cast<double>(s.nfile_limit) * conf.file_rate,
                s.nfile_count, conf.file_count, SRM_SYS_FILE, s.nfile_err_time, when);
        }
        if (on && conf.thread_rate != 0 && !(bad & SRM_INVALID_THREAD)) {
            s.nthread = si.nthread;
            s.nthread_limit = si.nthread_limit;
            if (s.nthread_first == 0) s.nthread_first = s.nthread;
            s.nthread_max = std::max(s.nthread_max, s.nthread);
            judge_system(static_cast<double>(s.nthread) >=
                             static_cast<double>(s.nthread_limit) * conf.thread_rate,
                         s.nthread_count, conf.thread_count, SRM_SYS_THREAD, s.nthread_err_time,
                         when);
        }
        // Has its own test of the settings, so it is called for each sample. A failure there does
        // not stop the system analysis.
        srm_ana_sys_analyze_uproc(*d);
    }
    return 0;
}

namespace {

// One process of one sample; false when no record can be had for it.
bool judge_process(psmon_procinfo& m, const psmon_resource_data& d, uint64_t file_limit) {
    const process_setting& conf = srm_analyze_conf.proc;
    const std::string& name = m.name();
    // A process without a name is passed on as null, for which the search gives no record.
    analyze_proc_info* p =
        srm_ana_proc_search_procinfo_ana(m.pid, name.empty() ? nullptr : name.c_str());
    if (!p) return false;
    const time_t when = d.timestamp;
    const cpuinformation& cpu = d.sinfo.cpuinfo;

    double share = 0;
    // A new record has no earlier totals to compare with, so the share is 0 on the first sample.
    if (p->cpu_old_time_total != 0) {
        const uint64_t total = cpu.time_total - p->cpu_old_time_total;
        // The process times are subtracted as 32-bit values, so a counter that has wrapped still
        // gives the right difference: from 4294967290 to 4 is 10.
        const uint32_t udiff = m.utime - static_cast<uint32_t>(p->cpu_old_utime);
        const uint32_t sdiff = m.stime - static_cast<uint32_t>(p->cpu_old_stime);
        // The total is divided by the number of CPUs, so the share is relative to one CPU: 800
        // over 4 CPUs is 200 each, and a process with 100 gets 0.5. A process with several busy
        // threads can go above 1.
        if (total != 0 && cpu.cpu_number != 0)
            share = (static_cast<double>(sdiff) + static_cast<double>(udiff)) /
                    (static_cast<double>(total) / cpu.cpu_number);
    }
    // Kept up even when the CPU check is off, as the share is still stored in the record and in
    // the sample.
    p->cpu_old_utime = m.utime;
    p->cpu_old_stime = m.stime;
    p->cpu_old_time_total = cpu.time_total;
    m.utilization = share;
    p->cpu_utilization = share;
    if (conf.cpu_valid == 1 && conf.cpu_rate != 0 && conf.cpu_count != 0) {
        p->cpu_utilization_max = std::max(p->cpu_utilization_max, share);
        if (share >= conf.cpu_rate) {
            ++p->cpu_count;
            if (!(p->error_flag & SRM_PROC_CPU) &&
                static_cast<int64_t>(p->cpu_count) >= conf.cpu_count)
                raise_proc(*p, SRM_PROC_CPU, p->cpu_err_time, when);
        } else {
            p->cpu_count = 0;
        }
    }

    p->memsize = m.virtual_memsize;
    if (conf.memleak_valid == 1 && conf.memleak_rate != 0 && conf.memleak_count != 0) {
        new_high(p->memsize, p->memsize_first, p->memsize_max, p->memsize_count);
        // Both the number of new highs and the growth must be reached. From 100, with a rate of
        // 0.5 and a count of 3, the sizes 110, 120, 130 make three highs but stay below 150; a
        // next 150 raises the error. Neither value falls again, so each later run that judges this
        // process raises it once more.
        if (!(p->error_flag & SRM_PROC_MEMLEAK) &&
            static_cast<int64_t>(p->memsize_count) >= conf.memleak_count &&
            static_cast<double>(p->memsize_max) >=
                static_cast<double>(p->memsize_first) * (1 + conf.memleak_rate))
            raise_proc(*p, SRM_PROC_MEMLEAK, p->memsize_err_time, when);
    }

    p->nfile = m.nfile;
    if (conf.fileleak_valid == 1 && conf.fileleak_count != 0) {
        new_high(p->nfile, p->nfile_first, p->nfile_max, p->nfile_count);
        // Here the number of new highs alone decides, without a rate.
        if (!(p->error_flag & SRM_PROC_FILELEAK) &&
            static_cast<int64_t>(p->nfile_count) >= conf.fileleak_count)
            raise_proc(*p, SRM_PROC_FILELEAK, p->fileleak_err_time, when);
    }
    if (conf.fileopen_valid == 1 && conf.fileopen_rate != 0) {
        lcom_putlog(SRM_ERROR, "### nfile = %d, fileopen_rate = %f, openfile_max = %d",
                    static_cast<int>(p->nfile), conf.fileopen_rate, static_cast<int>(file_limit));
        // No count is kept: one sample above the share is enough, and it must be above. With a
        // limit of 1024 and a rate of 0.5, 513 files raise the error and 512 do not.
        if (static_cast<double>(p->nfile) > static_cast<double>(file_limit) * conf.fileopen_rate &&
            !(p->error_flag & SRM_PROC_FILEOPEN))
            raise_proc(*p, SRM_PROC_FILEOPEN, p->nfile_err_time, when);
    }

    p->nthread = m.nthread;
    if (conf.threadleak_valid == 1 && conf.threadleak_count != 0) {
        new_high(p->nthread, p->nthread_first, p->nthread_max, p->nthread_count);
        if (!(p->error_flag & SRM_PROC_THREADLEAK) &&
            static_cast<int64_t>(p->nthread_count) >= conf.threadleak_count)
            raise_proc(*p, SRM_PROC_THREADLEAK, p->nthread_err_time, when);
    }

    if (conf.defunct_valid == 1 && conf.defunct_count != 0) {
        // Counts samples in a row in which the process is a zombie; any other state starts the
        // count anew.
        if (!m.status.empty() && m.status[0] == 'Z') {
            ++p->defunct_count;
            if (!(p->error_flag & SRM_PROC_DEFUNCT) &&
                static_cast<int64_t>(p->defunct_count) >= conf.defunct_count)
                raise_proc(*p, SRM_PROC_DEFUNCT, p->defunct_err_time, when);
        } else {
            p->defunct_count = 0;
        }
    }

    if (conf.procnum_valid == 1 && conf.procnum_number != 0) {
        p->proc_count = m.proc_count;
        // Judged from one sample, and reaching the number is enough.
        if (static_cast<int64_t>(p->proc_count) >= conf.procnum_number &&
            !(p->error_flag & SRM_PROC_COUNT))
            raise_proc(*p, SRM_PROC_COUNT, p->proc_count_err_time, when);
    }
    return true;
}

}  // namespace

// Judges each process of every unfinished sample. Returns -1 when no record could be had for a
// process, otherwise 0.
int srm_ana_proc_analyze() {
    for (analyze_proc_info& p : srm_analyze_info.procinfo_top) {
        p.old_error_flag = p.error_flag;
        p.error_flag = 0;
    }
    bool ok = false;
    uint64_t file_limit = hard_limit(RLIMIT_NOFILE, ok);
    if (ok) {
        lcom_putlog(SRM_ERROR, "### getrlimit succeeded. rlim_max = %d",
                    static_cast<int>(file_limit));
    } else {
        lcom_putlog(SRM_TRACE, "getrlimit(2) fail. errno=%d.", errno);
        // Stands in for the limit when it cannot be read, so the open-file check still has a
        // figure to work with.
        file_limit = 1024;
    }
    for (auto& d : res_data_p) {
        // The share of a process needs the system's CPU total, so a sample without it is left out
        // here and stays unfinished.
        if (d->analyze_finish == 1 || (d->sinfo.analyze_invalid & SRM_INVALID_CPU)) continue;
        for (psmon_procinfo& m : d->procs) {
            if (m.analyze_invalid == 1) {
                lcom_putlog(SRM_TRACE,
                            "Process information is not analyzed because it is not complete. "
                            "(pid=%d, time=%d, name=%s)",
                            static_cast<int>(m.pid), d->timestamp, m.pname.c_str());
                // The incomplete process is left out of this sample, so its counts stay as they
                // were; the sample itself can still be finished.
                continue;
            }
            if (!judge_process(m, *d, file_limit)) return -1;
        }
        // Set after all processes were judged. Both the system and the process pass skip marked
        // samples, so a sample held over several runs is not counted twice.
        d->analyze_finish = 1;
    }
    return 0;
}

// An ignored process is judged like the others and its record removed here, so its counts start
// from nothing in each run.
void srm_ana_free_ignore_proc() {
    std::erase_if(srm_analyze_info.procinfo_top, [](const analyze_proc_info& p) {
        return srm_ana_proc_search_ignorefile(p.pname.c_str()) != nullptr;
    });
}

void srm_ana_fini_free_proc() {
    // back() needs at least one sample.
    if (res_data_p.empty()) return;
    const std::vector<psmon_procinfo>& newest = res_data_p.back()->procs;
    // Pid and name must both be in the newest sample, so a record under the former name of a
    // reused pid goes too.
    std::erase_if(srm_analyze_info.procinfo_top, [&](const analyze_proc_info& p) {
        return srm_ana_proc_search_procinfo_mon(newest, p.pid, p.pname.c_str()) == nullptr;
    });
}

// Clearing keeps the capacity, so shrink_to_fit asks for the memory to be given back. The system
// figures and error flags are not touched.
void srm_ana_fini_free_resource() {
    srm_analyze_info.procinfo_top.clear();
    srm_analyze_info.procinfo_top.shrink_to_fit();
    srm_analyze_info.sysinfo.user.clear();
    srm_analyze_info.sysinfo.user.shrink_to_fit();
    srm_ignore_names.clear();
    srm_ignore_names.shrink_to_fit();
}

// The order matters: the system pass needs samples that the process pass has not yet marked,
// ignored processes must be gone before srm_ana_fini_store_data, and ended ones leave after it so
// that they are still there when it runs.
int srm_ana_com_analyze() {
    if (res_data_p.empty()) return 0;
    srm_ana_sys_analyze();
    srm_ana_proc_analyze();
    srm_analyze_info.timestamp = std::time(nullptr);
    srm_ana_free_ignore_proc();
    srm_ana_fini_store_data();
    srm_ana_fini_free_proc();
    return 0;
}

// Sets or clears the bit of one kind and returns the whole mask, so the caller also sees errors of
// other kinds: mask 4 with kind 1 failing gives 5, and 4 again once it passes.
int srm_ana_result_check(int32_t kind, int32_t result) {
    if (result != 0)
        g_analyze_result |= kind;
    else
        g_analyze_result &= ~kind;
    return g_analyze_result;
}

// One full run. Returns 0 when clean, -1 when an error was raised, and 99 when the clear command
// reported the fatal error and everything was shut down.
int srmonitor_ana_analyze() {
    lcom_putlog(SRM_TRACE, "Analyze Start");
    srm_ana_act = 0;
    srm_ana_com_analyze();
    // Must follow the analysis, because it lets go of samples that the analysis still reads.
    srmonitor_mon_store_data();
    if (srm_ana_act != 0) g_srm_action_type |= SRM_ACT_RESOURCE;
    lcom_putlog(SRM_TRACE, "Analyze End. [return %d]", srm_ana_act);
    const int bits = srm_ana_result_check(SRM_RESULT_ANALYZE, srm_ana_act);
    // The clear command needs a clean state of every kind, not just of this run, and is not run in
    // background mode.
    if (g_background_mode != 0 || bits != 0) return srm_ana_act;
    if (g_execcmd[0] == '\0') {
        lcom_putlog(SRM_TRACE, "Analyze g_execcmd is NULL");
        return srm_ana_act;
    }
    if (srm_util_cmd_exec(g_execcmd) == 99) {
        srmonitor_mon_quit();
        srmonitor_ana_quit();
        srmonitor_act_quit();
        srm_diskcap_quit();
        lcom_putlog(SRM_FATAL, "Internal error occurred.");
        srm_event(sra_ev::internal_error.id);
        // Comes last, after the messages and the event of the shutdown.
        lcom_log_fini();
        return 99;
    }
    return srm_ana_act;
}

int srmonitor_ana_logctl(uint64_t size, int32_t keep) {
    srm_com_logctl(srm_ana_ofile.c_str(), &srm_ana_movetime, size, keep, 0, 1);
    return 0;
}

void srmonitor_ana_quit() {
    srm_ana_fini_free_resource();
}
