// One action run: the process, system and disk reports of what the analyses found, the
// stops and scripts they call for, and the wait for the scripts. Events are raised only for
// bits the previous analysis did not have, so an episode is announced once; the report
// lines, stops and scripts come at every run in which the bit is set.
#include <cstdio>
#include <string>
#include <vector>

#include "sra_event_ids.h"
#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"

// Carries out one action run for the bits in g_srm_action_type: srmonitor_act_action collects the
// findings, passes them to the process, system and disk parts and then waits for the scripts. Each
// part logs its findings, raises the events that are due and passes the kind to
// srm_act_script_exec. That call gets no command, only the kind, so the system and disk parts
// first store theirs in act_conf through srm_act_mox_script. The names in action_executed last for
// one run, and g_srm_msg_level is reset at the start of the system part.
int proc_stop_exec_flg = 0;
int g_srm_msg_level = 0;

namespace {

std::vector<std::string> action_executed;  // same-name actions of this run

// A kind without ACT_MODE_REPORT is still logged, but at SRM_NOTICE, and its log_level is ignored.
// The index is not checked, so kind must lie between 0 and ACT_KINDS - 1.
int level_of(int kind) {
    return (act_conf[kind].action_mode & ACT_MODE_REPORT) ? act_conf[kind].log_level : SRM_NOTICE;
}

void srm_act_proc_print_syslog(int kind, const char* type, pid_t pid, const std::string& pname,
                               bool old_bit) {
    lcom_putlog(level_of(kind), "%s (type = %s, %s, pid = %d)",
                "A sign of a process resource failure was detected", type, pname.c_str(),
                static_cast<int>(pid));
    // In background mode the log line above is the only output; the event is left out even for a
    // new bit.
    if (g_background_mode || old_bit) return;
    srm_event(sra_ev::process_failure.id, type, std::to_string(pid).c_str(),
              pname.substr(0, 256).c_str());
}

// Returns 1 when this run has already acted on the name, otherwise remembers it and returns 0. If
// three processes called "worker" carry the bit, the first gets the report and script and the
// other two are skipped.
int srm_act_proc_samename_action(const std::string& pname) {
    for (const std::string& done : action_executed) {
        if (done == pname) {
            lcom_putlog(SRM_TRACE,
                        "ACTION(PROC_COUNT_LIMITED_CHECK) was already executed in other process.");
            return 1;
        }
    }
    action_executed.push_back(pname);
    return 0;
}

void srm_act_sys_print_syslog(const char* type, uint32_t value, uint64_t max, double rate,
                              const char* user, uint64_t uid, bool old_bit) {
    // The bit comes from the analysis, while this compares the latest value, so a finding can be
    // reported as no longer over. The comparison is done in double because max may be the largest
    // 64-bit number for an unlimited user; no 32-bit value then reaches a usual rate of it.
    const bool over = static_cast<double>(value) >= static_cast<double>(max) * rate;
    // The bits add up over all reports of the run. A single 0x01 is enough for srm_act_sys_action
    // to choose "error", whatever the others were.
    g_srm_msg_level |= over ? 0x01 : 0x02;
    const char* text =
        over ? "A sign of a process resource failure was detected and the value is now over the "
               "threshold"
             : "A sign of a process resource failure was detected but the value is no longer "
               "over the threshold";
    const int level = level_of(ACT_KIND_SYSTEM);
    if (user)
        lcom_putlog(level, "%s (type = %s, value = %u, maxvalue = %llu, uname = %s[%lu])", text,
                    type, value, static_cast<unsigned long long>(max), user,
                    static_cast<unsigned long>(uid));
    else
        lcom_putlog(level, "%s (type = %s, value = %u, maxvalue = %llu)", text, type, value,
                    static_cast<unsigned long long>(max));
    if (g_background_mode || old_bit) return;
    if (user)
        srm_event(sra_ev::user_process_count.id, type, user);
    else
        srm_event(sra_ev::system_failure.id, type);
}

}  // namespace

void srm_act_diskcap_action() {
    lcom_putlog(SRM_TRACE, "diskcapacity action start");
    const int level = level_of(ACT_KIND_DISKCAP);
    int mask = 0;
    bool error_word = false;
    for (const diskcapacity_analyzed_data_t& r : diskcapacity_analyzed_datp) {
        if (r.valid_flag != 1) continue;
        mask |= r.err_flag;
        // Bits 0x01 and 0x02 are the notice and warning checks of the used rate, 0x04 and 0x08
        // those of the free space. One file system can have several bits set and then gets a
        // separate report for each.
        for (int bit : {0x01, 0x02, 0x04, 0x08}) {
            if (!(r.err_flag & bit)) continue;
            const bool rate_check = bit <= 0x02;
            const bool notice = bit == 0x01 || bit == 0x04;
            bool over = false;
            time_t stamp = 0;
            if (rate_check) {
                const uint32_t lvl = notice ? r.disk_used.notice_level : r.disk_used.warning_level;
                // The two checks run in opposite directions: a used rate is over at or above its
                // level, free space at or below it.
                over = r.current_disk_rate >= static_cast<double>(lvl);
                stamp = notice ? r.disk_used.notice_ticktime : r.disk_used.warning_ticktime;
            } else {
                const uint32_t lvl = notice ? r.disk_free.notice_level : r.disk_free.warning_level;
                // The level is widened before multiplying, since in 32 bits the product would wrap
                // from level 4096 on. A level of 500 gives 524288000, to be compared with
                // current_free_size.
                over = r.current_free_size <= static_cast<uint64_t>(lvl) * 1048576;
                stamp = notice ? r.disk_free.notice_ticktime : r.disk_free.warning_ticktime;
            }
            char when[72] = "";  // room for six ints of any value
            // A stamp of zero leaves the time empty in the report instead of printing the epoch.
            if (stamp != 0) {
                struct tm tm {};
                localtime_r(&stamp, &tm);
                std::snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            }
            const char* word = notice ? "NOTICE" : "WARNING";
            const char* state = over ? "now value is over the threshold"
                                     : "but now value is not over the threshold";
            if (rate_check)
                lcom_putlog(
                    level, "%s ,%s(type=%s ,level=%s ,used rate=%.2f ,maxvalue=%.2f ,%s(%s) ,%s)\n",
                    "Find a sign of system resource failure", state, "file system", word,
                    r.current_disk_rate, 100.00, r.mount_point.c_str(), r.specialfile_name.c_str(),
                    when);
            else
                lcom_putlog(level,
                            "%s ,%s(type=%s ,level=%s ,free space=%llu ,maxvalue=%llu ,%s(%s) "
                            ",%s)\n",
                            "Find a sign of system resource failure", state, "file system", word,
                            static_cast<unsigned long long>(r.current_free_size / 1024),
                            static_cast<unsigned long long>(r.disk_capacity / 1024),
                            r.mount_point.c_str(), r.specialfile_name.c_str(), when);
            if (!g_background_mode && !(r.old_err_flag & bit))
                srm_event(sra_ev::disk_failure.id, rate_check ? "used rate" : "free space", word,
                          r.mount_point.substr(0, 256).c_str());
            // The administrators' scripts read "error" for these two checks only.
            if (over && (bit == 0x01 || bit == 0x08)) error_word = true;
        }
    }
    // The script runs once for all file systems together, and also when no value is over any more;
    // the word is then "warning".
    if (mask != 0) {
        srm_act_mox_script(error_word ? "error" : "warning", ACT_KIND_DISKCAP, g_moxcmd);
        srm_act_script_exec(ACT_KIND_DISKCAP);
    }
    lcom_putlog(SRM_TRACE, "diskcapacity action end");
}

void srm_act_proc_action(const std::vector<srm_act_proc_entry>& procs) {
    static const char* const types[] = {
        "cpu",         "memory leak", "file leak",        "open file",
        "thread leak", "defunct",     "same name process"};
    for (const srm_act_proc_entry& p : procs) {
        proc_stop_exec_flg = 0;
        if (p.error_flag == 0) continue;
        // The bit number equals the ACT_KIND value, and types is in the same order, so the three
        // must change together. An error_flag of 0x05 gives kinds 0 and 2, reported as "cpu" and
        // "file leak".
        for (int kind = ACT_KIND_CPU; kind <= ACT_KIND_PROCCOUNT; ++kind) {
            const int bit = 1 << kind;
            if (!(p.error_flag & bit)) continue;
            if (kind == ACT_KIND_PROCCOUNT && srm_act_proc_samename_action(p.pname) != 0) continue;
            srm_act_proc_print_syslog(kind, types[kind], p.pid, p.pname,
                                      (p.old_error_flag & bit) != 0);
            // Only the kinds up to ACT_KIND_THREADLEAK can stop a process, which matches
            // srm_act_init_set_config ignoring PROCESS_KILL from ACT_KIND_DEFUNCT on. The stop
            // comes before the kind's script is started.
            if (kind <= ACT_KIND_THREADLEAK) srm_act_proc_stop_process(kind, p.pid, p.pname);
            srm_act_script_exec(kind);
        }
    }
}

void srm_act_sys_action(const srm_act_sys_entry& s) {
    g_srm_msg_level = 0;
    if (s.error_flag == 0) return;
    const system_setting& conf = srm_analyze_conf.system;
    int reports = 0;
    // Reports one figure if its bit is set and counts it; the count decides below whether a script
    // runs at all.
    const auto report = [&](int bit, const char* type, uint32_t value, uint32_t max, double rate) {
        if (!(s.error_flag & bit)) return;
        srm_act_sys_print_syslog(type, value, max, rate, nullptr, 0, (s.old_error_flag & bit) != 0);
        ++reports;
    };
    // The fraction becomes a whole percentage, cut and not rounded, so that it fits the same
    // report as the counts. A utilization of 0.873 gives 87, which with a cpu_rate of 0.9 is below
    // 90 and is reported as no longer over. Values above 100 are capped.
    uint32_t cpu = static_cast<uint32_t>(s.cpu_utilization * 100);
    if (cpu > 100) cpu = 100;
    report(0x01, "cpu", cpu, 100, conf.cpu_rate);
    report(0x02, "memory", s.memsize, s.memsize_total, conf.mem_rate);
    report(0x04, "swap", s.swap, s.swap_total, conf.swap_rate);
    report(0x08, "file", s.nfile, s.nfile_limit, conf.file_rate);
    report(0x10, "thread", s.nthread, s.nthread_limit, conf.thread_rate);
    if (s.error_flag & 0x20) {
        for (const srm_act_user_entry& u : s.user) {
            // A user is reported only in the run in which the error is new. A user whose old_error
            // is set adds neither a line nor a count.
            if (u.error != 1 || u.old_error != 0) continue;
            srm_act_sys_print_syslog("number of process", u.uproc, u.uproc_limitl, conf.uproc_rate,
                                     u.user.c_str(), u.uid, (s.old_error_flag & 0x20) != 0);
            ++reports;
        }
    }
    // error_flag can be set without any report, for example with only 0x20 and no newly failing
    // user. No script is started then.
    if (reports == 0) return;
    // The command must be stored before srm_act_script_exec, which finds it by kind. With an empty
    // prefix nothing is stored and the kind keeps the setting it had.
    srm_act_mox_script((g_srm_msg_level & 0x01) ? "error" : "warning", ACT_KIND_SYSTEM, g_moxcmd);
    srm_act_script_exec(ACT_KIND_SYSTEM);
}

// Builds "prefix word kind" and makes it the script of that kind, replacing the one in act_conf
// and switching ACT_MODE_SCRIPT on. The replacement stays after the run. A prefix of "/opt/run"
// with "error" and ACT_KIND_SYSTEM gives "/opt/run error system".
void srm_act_mox_script(const char* word, int kind, const char* prefix) {
    if (!word || !prefix || prefix[0] == '\0') return;
    const char* kind_word = kind == ACT_KIND_SYSTEM    ? "system"
                            : kind == ACT_KIND_DISKCAP ? "diskcap"
                                                       : "process";
    char cmd[2100];
    const int len = std::snprintf(cmd, sizeof cmd, "%s %s %s", prefix, word, kind_word);
    // snprintf returns the full length even if the text did not fit, so this one test covers both
    // cases. Without it srm_act_conf_script would cut the command at 1024 characters and lose its
    // last words.
    if (len > 1024) {
        lcom_putlog(SRM_TRACE, "EXECCMD ERROR path is too long. len = %d", len);
        return;
    }
    srm_act_conf_script(cmd, kind);
}

// Bit 0x02 of g_srm_action_type selects the process and system parts, bit 0x04 the disk part; both
// can be set. The result is that of the wait for the scripts.
int srmonitor_act_action() {
    lcom_putlog(SRM_TRACE, "Action Start");
    action_executed.clear();
    srm_act_free_children();
    if (g_srm_action_type & 0x02) {
        std::vector<srm_act_proc_entry> procs;
        srm_act_sys_entry sys;
        srm_act_collect(procs, sys);
        srm_act_proc_action(procs);
        srm_act_sys_action(sys);
    }
    if (g_srm_action_type & 0x04) srm_act_diskcap_action();
    // The wait has to come after all parts have started their scripts and before
    // srm_act_free_children is called again.
    const int result = srm_act_wait_process();
    action_executed.clear();
    srm_act_free_children();
    lcom_putlog(SRM_TRACE, "Action End");
    // Clearing the type makes the request good for one run; a further call without new bits
    // reports nothing.
    g_srm_action_type = 0;
    return result;
}
