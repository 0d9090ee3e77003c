// The disk-capacity analysis: one record per watched mount point, judged against every
// sample the monitor stored since the last run. A notice error needs its level reached in
// that many analysed samples in a row, a warning error one sample. The run writes the
// monitor report and its own, lets the written passes go, and answers -128 when an action
// is due, or runs the clear command once everything is normal again.
#include <cstdio>
#include <cstring>

#include "sra_event_ids.h"
#include "srm.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"
#include "srm_mon.h"
#include "srm_xml.h"

// Entry i belongs to entry i of the watch list and to sample i of each stored pass; nothing but
// the index ties them, so the order must not change. The records outlive a run: notice counts,
// onset times and extremes carry over to the next one.
std::vector<diskcapacity_analyzed_data_t> diskcapacity_analyzed_datp;
// Set only once the records are complete; srmonitor_disk_analyze judges nothing while it is false.
bool diskcapacity_analyzed_present = false;
std::string srm_disk_ana_fname;

namespace {

// Free-size levels are configured in units of this many bytes, so a level of 512 stands for
// 536870912 bytes. Being 64-bit, it keeps the product from wrapping.
constexpr uint64_t mib = 1048576;

// Sizes are traced and reported in KiB, rounded down. The return type matches the %llu of the
// callers' formats.
unsigned long long kib(uint64_t bytes) {
    return static_cast<unsigned long long>(bytes / 1024);
}

// Reads the capacity from the record, so the caller has to store it there first. With a level of
// 20480 on a 10 GiB disk it reports value 20480 against a total of 10240, both in MiB.
void report_level_over(const diskcapacity_analyzed_data_t& r, bool notice) {
    const unsigned long level = notice ? r.disk_free.notice_level : r.disk_free.warning_level;
    const unsigned long long cap = r.disk_capacity / mib;
    const char* word = notice ? "NOTICE_LEVEL" : "WARNING_LEVEL";
    lcom_putlog(SRM_ERROR,
                "%s was over than Total disk size, MOUNT_POINT(%s), %s value(%lu), Total disk "
                "size value(%llu).\n",
                word, r.mount_point.c_str(), word, level, cap);
    // Holds a mount point of the full 1024 characters plus the fixed words and numbers; snprintf
    // would cut anything longer.
    char text[1300];
    std::snprintf(text, sizeof text, "MOUNT_POINT(%s), %s value(%lu), Total disk size value(%llu)",
                  r.mount_point.c_str(), word, level, cap);
    srm_event(notice ? sra_ev::notice_over_disk.id : sra_ev::warning_over_disk.id, text);
}

}  // namespace

// The directory is joined to the file name as it stands, so it has to bring its own trailing
// separator. The empty list keeps the pointer non-null for code that dereferences it before any
// settings are read.
int srmonitor_diskcap_ana_init(const char* data_dir) {
    srm_disk_ana_fname = std::string(data_dir) + "vudod_diskcapacity_analyze_list.xml";
    diskcapacity_analyze_conf_top = std::make_shared<diskcap_watch_list>();
    diskcapacity_analyze_conf_cnt = 0;
    diskcapacity_analyzed_datp.clear();
    diskcapacity_analyzed_present = false;
    return 0;
}

// Builds the records from the watch list in force, which therefore has to be read first. With a
// count of 0 it returns at once, and the analysis is held off by that same count.
int srmonitor_diskcap_ana_datainit() {
    if (diskcapacity_analyze_conf_cnt == 0) return 0;
    diskcapacity_analyzed_datp.clear();
    const diskcap_watch_list& w = *diskcapacity_analyze_conf_top;
    std::vector<diskcapacity_analyzed_data_t> recs;
    try {
        recs.resize(w.size());
    } catch (const std::bad_alloc&) {
        lcom_putlog(SRM_ERROR, "malloc(3) fail. [%s]", "srmonitor_diskcap_ana_datainit");
        srm_event(sra_ev::nomem.id, "srmonitor_diskcap_ana_datainit");
        // Falls back to watching nothing, so that list, count and records agree. The reference w
        // must not be used after this line, since the list it refers to may be gone.
        diskcapacity_analyze_conf_top = std::make_shared<diskcap_watch_list>();
        diskcapacity_analyze_conf_cnt = 0;
        diskcapacity_analyzed_present = false;
        return -1;
    }
    // The daemon's thread never queries a file system itself: one that hangs would hold the
    // agent's start for ever.
    const std::shared_ptr<diskcap_samples> figures = srm_diskcap_startup_pass();
    for (size_t i = 0; i < w.size(); ++i) {
        const diskcapacity_analyze_conf_t& e = *w[i];
        diskcapacity_analyzed_data_t& r = recs[i];
        r.valid_flag = e.valid_flag;
        r.check_type = e.check_type;
        r.mount_point = e.mount_point.substr(0, 1024);
        r.specialfile_name = e.devname.substr(0, 1024);
        r.mnt_type = e.mnt_type.substr(0, 64);
        r.disk_used.notice_level = e.used.notice;
        r.disk_used.warning_level = e.used.warning;
        r.disk_used.notice_level_check_num = e.used.threshold_cnt;
        r.disk_free.notice_level = e.free.notice;
        r.disk_free.warning_level = e.free.warning;
        r.disk_free.notice_level_check_num = e.free.threshold_cnt;
        // No figures came back for this mount point, for instance because its query hung. The
        // record keeps its levels and is judged as soon as a later pass samples it.
        if (i >= figures->size() || (*figures)[i].proc_stat != 1) {
            lcom_putlog(SRM_TRACE, "diskcapacity monitor invalid mount point.[%s]",
                        e.mount_point.c_str());
            continue;
        }
        const uint64_t cap = static_cast<uint64_t>((*figures)[i].f_frsize) * (*figures)[i].f_blocks;
        // The capacity goes into a copy made for the message only. The record itself keeps 0, so
        // the first analysed sample with a real capacity counts as a change in
        // srmonitor_diskcap_reset_anadata, which then sets the initial, maximum and minimum
        // figures from that sample.
        const diskcapacity_analyzed_data_t probe = [&] {
            diskcapacity_analyzed_data_t p = r;
            p.disk_capacity = cap;
            return p;
        }();
        // A level of 0 can never exceed the capacity, so levels that are not set stay silent here.
        // A level above the capacity would be reached even by an empty disk, which is why it is
        // announced at the start.
        if (static_cast<uint64_t>(e.free.notice) * mib > cap) report_level_over(probe, true);
        if (static_cast<uint64_t>(e.free.warning) * mib > cap) report_level_over(probe, false);
    }
    diskcapacity_analyzed_datp = std::move(recs);
    diskcapacity_analyzed_present = true;
    return 0;
}

// Blocks that are not available count as used: 250 available of 1000 gives 100 - 25 = 75. Zero
// blocks give 0 instead of a division by zero, and so reach no level that is set.
double srmonitor_diskcap_usage_rate(uint32_t f_bavail, uint32_t f_blocks) {
    if (f_blocks == 0) return 0;
    return 100.0 - static_cast<double>(f_bavail) * 100.0 / static_cast<double>(f_blocks);
}

namespace {

// Widened before the multiplication: 4096 bytes times 2097152 blocks is 8 GiB, which does not fit
// 32 bits.
uint64_t capacity_of(const diskcapacity_info_t& s) {
    return static_cast<uint64_t>(s.f_frsize) * s.f_blocks;
}
uint64_t free_of(const diskcapacity_info_t& s) {
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace

// Starts the record's history afresh when the sample seems to come from another file system or
// follows a long gap, since old counts and extremes would not compare. Returns 1 after a restart,
// 0 otherwise. It has to run before the sample is judged and before the lack count is cleared.
int srmonitor_diskcap_reset_anadata(diskcapacity_analyzed_data_t& r, const diskcapacity_info_t& s) {
    bool reset = false;
    // Cut to the same length as the stored name; a longer name would otherwise differ on every
    // sample and restart the record each time.
    const std::string dev = s.devname.substr(0, 1024);
    if (dev != r.specialfile_name) {
        lcom_putlog(SRM_TRACE, "specialfile_name:%s, -> %s", r.specialfile_name.c_str(),
                    dev.c_str());
        // An empty name still counts as a change, but the last known one is kept for the report.
        if (!dev.empty()) r.specialfile_name = dev;
        reset = true;
    }
    const std::string type = s.mnt_type.substr(0, 64);
    if (type != r.mnt_type) {
        lcom_putlog(SRM_TRACE, "mnt_type:%s, -> %s", r.mnt_type.c_str(), type.c_str());
        if (!type.empty()) r.mnt_type = type;
        reset = true;
    }
    // The count holds passes without a sample since the last analysed one, over several runs if
    // need be. The 21st miss in a row makes the next sample start afresh.
    if (r.lack > 20) {
        lcom_putlog(SRM_TRACE, "lack cnt:%d", r.lack);
        reset = true;
    }
    const uint64_t cap = capacity_of(s);
    if (cap != r.disk_capacity) {
        lcom_putlog(SRM_TRACE, "disk_capacity:%llu, -> %llu",
                    static_cast<unsigned long long>(r.disk_capacity),
                    static_cast<unsigned long long>(cap));
        r.disk_capacity = cap;
        reset = true;
    }
    if (!reset) return 0;
    // Both flag sets go, so errors raised by earlier samples of this run are dropped too, and the
    // next error gets a new onset time.
    r.err_flag = r.old_err_flag = 0;
    diskcapacity_used_rate_level_t& u = r.disk_used;
    u.notice_level_over_count = 0;
    u.notice_rate = u.warning_rate = 0;
    u.notice_ticktime = u.warning_ticktime = 0;
    // Maximum and initial value both start at this sample, so the comparison that follows in
    // srmonitor_diskcap_analyze_sample does not trace a new maximum for it.
    r.max_disk_rate = r.init_disk_rate = srmonitor_diskcap_usage_rate(s.f_bavail, s.f_blocks);
    diskcapacity_free_size_level_t& f = r.disk_free;
    f.notice_level_over_count = 0;
    f.notice_size = f.warning_size = 0;
    f.notice_ticktime = f.warning_ticktime = 0;
    r.min_free_size = r.init_free_size = free_of(s);
    return 1;
}

// Samples of one record must come in time order, oldest first, because the notice counts measure
// unbroken streaks and the onset time is taken from the first sample that raises an error.
void srmonitor_diskcap_analyze_sample(diskcapacity_analyzed_data_t& r, diskcapacity_info_t& s,
                                      time_t when) {
    srmonitor_diskcap_reset_anadata(r, s);
    r.disk_capacity = capacity_of(s);
    r.current_disk_used_size = static_cast<uint64_t>(s.f_frsize) * (s.f_blocks - s.f_bavail);
    r.current_disk_rate = srmonitor_diskcap_usage_rate(s.f_bavail, s.f_blocks);
    r.current_free_size = free_of(s);
    const double rate = r.current_disk_rate;
    // True if the error was raised earlier in this run or stood at the end of the previous one. An
    // error lasting over several runs thus keeps its first time and value; after one run without
    // it, the next occurrence is stamped anew.
    const auto seen = [&r](int bit) { return ((r.err_flag | r.old_err_flag) & bit) != 0; };
    // The type is tested as bits, so a value of 3 would have both the rate and the free size
    // judged.
    if (r.check_type & 1) {
        diskcapacity_used_rate_level_t& u = r.disk_used;
        if ((u.notice_level != 0 || u.warning_level != 0) && rate > r.max_disk_rate) {
            r.max_disk_rate = rate;
            lcom_putlog(SRM_TRACE, "The maximum usage rate was replaced.[%.2f]", rate);
        }
        // A level or a count of 0 switches the notice check off.
        if (u.notice_level != 0 && u.notice_level_check_num != 0) {
            if (rate >= u.notice_level) {
                ++u.notice_level_over_count;
                lcom_putlog(SRM_TRACE,
                            "The usage rate exceeded the notification level.[%.2f:num=%d]", rate,
                            u.notice_level_over_count);
                // With level 90 and a count of 3, the rates 91, 92, 93 raise the error at the
                // third sample, while 91, 89, 93 leave the count at 1. The count is not cleared
                // between runs, so a streak may begin in one and complete in the next.
                if (u.notice_level_over_count >= u.notice_level_check_num) {
                    if (!seen(0x01)) {
                        u.notice_rate = rate;
                        u.notice_ticktime = when;
                    }
                    r.err_flag |= 0x01;
                    lcom_putlog(
                        SRM_TRACE,
                        "The usage rate exceeded the notification level frequency.[%.2f:num=%d]",
                        rate, u.notice_level_over_count);
                }
            } else {
                // Only the streak ends here. The error bit stays set until the run is over, so one
                // that was raised is still reported and acted upon.
                u.notice_level_over_count = 0;
                if (r.err_flag & 0x01)
                    lcom_putlog(SRM_TRACE, "The usage rate returned at a normal level.[%.2f]",
                                rate);
            }
        }
        // A single sample at or above the level is enough; there is no count for warnings.
        if (u.warning_level != 0 && rate >= u.warning_level) {
            if (!seen(0x02)) {
                u.warning_rate = rate;
                u.warning_ticktime = when;
                lcom_putlog(SRM_TRACE, "The usage rate exceeded the warning level.[%.2f]", rate);
            }
            r.err_flag |= 0x02;
        }
    }
    if (r.check_type & 2) {
        diskcapacity_free_size_level_t& f = r.disk_free;
        const uint64_t free = r.current_free_size;
        const uint64_t notice = static_cast<uint64_t>(f.notice_level) * mib;
        const uint64_t warning = static_cast<uint64_t>(f.warning_level) * mib;
        // The minimum is followed if either level is set, even when the notice count of 0 switches
        // that check off.
        if ((f.notice_level != 0 || f.warning_level != 0) && free < r.min_free_size) {
            r.min_free_size = free;
            lcom_putlog(SRM_TRACE, "The minimum free size was replaced.[%llu]", kib(free));
        }
        if (f.notice_level != 0 && f.notice_level_check_num != 0) {
            // The bit limits the message to one per record and run, however many samples are
            // judged; the start of the next run clears it.
            if (!(r.specified_error & 0x04) && notice > r.disk_capacity) {
                r.specified_error |= 0x04;
                report_level_over(r, true);
            }
            // Free size is bad when it is low, so the comparison is the reverse of the one for the
            // rate. Exactly the level already counts as reached: with level 512, 536870912 free
            // bytes add to the count and one byte more resets it.
            if (free > notice) {
                f.notice_level_over_count = 0;
                if (r.err_flag & 0x04)
                    lcom_putlog(SRM_TRACE, "The free size returned at a normal level.[%llu]",
                                kib(free));
            } else {
                ++f.notice_level_over_count;
                lcom_putlog(SRM_TRACE,
                            "The free size exceeded the notification level.[%llu:num=%d]",
                            kib(free), f.notice_level_over_count);
                if (f.notice_level_over_count >= f.notice_level_check_num) {
                    if (!seen(0x04)) {
                        f.notice_size = free;
                        f.notice_ticktime = when;
                    }
                    r.err_flag |= 0x04;
                    lcom_putlog(
                        SRM_TRACE,
                        "The free size exceeded the notification level frequency.[%llu:num=%d]",
                        kib(free), f.notice_level_over_count);
                }
            }
        }
        if (f.warning_level != 0) {
            if (!(r.specified_error & 0x08) && warning > r.disk_capacity) {
                r.specified_error |= 0x08;
                report_level_over(r, false);
            }
            if (free <= warning) {
                if (!seen(0x08)) {
                    f.warning_size = free;
                    f.warning_ticktime = when;
                    lcom_putlog(SRM_TRACE, "The free size exceeded the warning level.[%llu]",
                                kib(free));
                }
                r.err_flag |= 0x08;
            }
        }
    }
    // Cleared only now, because the reset check above still needed the number of missed passes.
    r.lack = 0;
    // A run starts with this at 0, so a record without any analysed sample is reported with empty
    // elements instead of stale figures.
    r.valid_flag = 1;
    // Keeps the sample from being judged twice if its pass stays in the ring after a failed write.
    s.proc_stat = 2;
}

// Returns -128 when an error stands, 99 when the clear command asked for the end, otherwise 0.
// Errors are gathered over all stored passes, so one that came and went between two runs still
// counts.
int srmonitor_disk_analyze() {
    lcom_putlog(SRM_TRACE, "diskcapacity analyzer processing start");
    int analysed = 0;
    bool errors = false;
    if (diskcapacity_analyze_conf_cnt <= 0 || !diskcapacity_analyzed_present ||
        diskcapacity_analyze_conf_top->empty()) {
        lcom_putlog(SRM_TRACE, "diskcapacity analyzer is no statistical information.");
    } else {
        for (diskcapacity_analyzed_data_t& r : diskcapacity_analyzed_datp) {
            r.specified_error = 0;
            // The previous result moves aside so that this run starts clean yet can tell a
            // continuing error from a new one. This has to happen once per run, before the first
            // sample.
            r.old_err_flag = r.err_flag;
            r.err_flag = 0;
            r.valid_flag = 0;
        }
        const uint32_t n = diskcapacity_monitor_cnt;
        const uint32_t count = n >= SRM_DISK_PASSES ? SRM_DISK_PASSES : n;
        // Once the ring has wrapped, the oldest pass lies where the next would be written. After
        // 1000 passes, 640 are left and reading starts at slot 360, runs to 639 and goes on from 0
        // to 359. Below 640 passes it starts at slot 0.
        const uint32_t first = n >= SRM_DISK_PASSES ? n % SRM_DISK_PASSES : 0;
        for (uint32_t p = 0; p < count; ++p) {
            diskcapacity_monitor_dat_t& d = srm_disk_info[(first + p) % SRM_DISK_PASSES];
            if (!d.disk_info_p) continue;
            diskcap_samples& samples = *d.disk_info_p;
            // Bounded by both sizes, as a pass may hold a different number of samples than there
            // are records.
            for (size_t i = 0; i < samples.size() && i < diskcapacity_analyzed_datp.size(); ++i) {
                diskcapacity_analyzed_data_t& r = diskcapacity_analyzed_datp[i];
                if (samples[i].proc_stat == 1) {
                    srmonitor_diskcap_analyze_sample(r, samples[i], d.timestamp);
                    ++analysed;
                } else if (samples[i].proc_stat == 0) {
                    ++r.lack;
                    // Marked as missing so that a pass kept for the next run does not add to the
                    // lack count again.
                    samples[i].proc_stat = 4;
                    lcom_putlog(SRM_TRACE, "diskcapacity[lack count:%d]", r.lack);
                }
            }
        }
        for (const diskcapacity_analyzed_data_t& r : diskcapacity_analyzed_datp)
            errors = errors || r.err_flag != 0;
        // Both reports have to be written before the passes are cleared, since
        // srmonitor_diskcap_analyze_xml writes nothing once the pass count is 0.
        const bool written = srmonitor_diskcap_monitor_xml() == 0;
        srmonitor_diskcap_analyze_xml();
        // Only the monitor report decides. If it fails, the passes stay for the next run, where
        // their samples are already marked and are not judged again.
        if (written) {
            srm_diskcap_mon_area_clear();
            diskcapacity_monitor_cnt = 0;
        }
    }
    lcom_putlog(SRM_TRACE, "diskcapacity analyzer processing end");
    if (errors) {
        srm_ana_result_check(0x04, 1);
        // The same bit 0x04 stands for disk capacity in the result check and in the action type.
        g_srm_action_type |= 0x04;
        return -128;
    }
    const int others = srm_ana_result_check(0x04, 0);
    // The clear command needs evidence: it is not run when no sample was judged, as silence does
    // not prove the disks normal, nor when the result check answers non-zero.
    if (others != 0 || analysed == 0) return 0;
    return srmonitor_diskcap_setshrmem();
}

// Only an answer of 99 from the command has an effect: the monitor, analysis, action and
// disk-capacity parts are shut down and 99 goes up through srmonitor_disk_analyze. Every other
// answer gives 0.
int srmonitor_diskcap_setshrmem() {
    if (g_execdiskcap[0] == '\0') {
        lcom_putlog(SRM_TRACE, "DiskCapacity Analyze g_execdiskcap is NULL");
        return 0;
    }
    if (srm_util_cmd_exec(g_execdiskcap) != 99) return 0;
    srmonitor_mon_quit();
    srmonitor_ana_quit();
    srmonitor_act_quit();
    srm_diskcap_quit();
    lcom_putlog(SRM_FATAL, "Internal error occurred.");
    srm_event(sra_ev::internal_error.id);
    return 99;
}

namespace {

// Called even for a time of 0, because arguments are evaluated before element decides to write the
// empty tag.
std::string time_text(time_t t) {
    char buf[32];
    srm_xml_com_tick2str(t, buf, sizeof buf);
    return buf;
}

// One element: filled when valid and the text is not empty.
bool element(FILE* fp, bool valid, const char* tag, const std::string& text) {
    // The cut to 63 bytes comes before the escaping, so it cannot split an escape sequence. Longer
    // mount points and device names appear shortened in the report.
    const std::string cut = text.substr(0, 63);
    if (!valid || cut.empty()) return srm_xml_element_none(fp, tag) == 0;
    return srm_xml_add_escaped(fp, tag, cut.c_str(), "srm_xml_data_conv") == 0;
}

// Two decimals, so 75 becomes "75.00".
std::string fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Each step is chained to ok, so after the first failed write nothing more is written and the
// result is -1.
int srmonitor_diskcap_analyze_xml_mountlist(FILE* fp) {
    bool ok = srm_xml_element_start(fp, "MountList") == 0;
    for (const diskcapacity_analyzed_data_t& r : diskcapacity_analyzed_datp) {
        const bool v = r.valid_flag != 0;
        // The mount point is written regardless of validity, so that a record without samples can
        // still be identified.
        ok = ok && srm_xml_element_start(fp, "Mount") == 0 &&
             element(fp, true, "MountPoint", r.mount_point) &&
             element(fp, v, "ErrorFlag", std::to_string(r.err_flag)) &&
             element(fp, v, "OldErrorFlag", std::to_string(r.old_err_flag));
        if (r.check_type & 1) {
            const diskcapacity_used_rate_level_t& u = r.disk_used;
            ok = ok && srm_xml_element_start(fp, "DiskRate") == 0 &&
                 element(fp,
                         u.notice_level != 0 && u.notice_level_check_num != 0 && v &&
                             u.notice_ticktime != 0,
                         "NoticeErrorTime", time_text(u.notice_ticktime)) &&
                 element(fp, u.warning_level != 0 && v && u.warning_ticktime != 0,
                         "WarningErrorTime", time_text(u.warning_ticktime)) &&
                 element(fp, v, "CurrentSize", fixed2(r.current_disk_rate)) &&
                 element(fp, v, "InitSize", fixed2(r.init_disk_rate)) &&
                 element(fp, v, "MaxSize", fixed2(r.max_disk_rate)) &&
                 element(fp, v, "UpdateCount", std::to_string(u.notice_level_over_count)) &&
                 srm_xml_element_end(fp, "DiskRate") == 0;
        } else {
            // A check that is not configured leaves an empty tag, which gives every Mount the same
            // sequence of elements.
            ok = ok && srm_xml_element_none(fp, "DiskRate") == 0;
        }
        if (r.check_type & 2) {
            const diskcapacity_free_size_level_t& f = r.disk_free;
            // Mirrors the rate block, with sizes in KiB. An onset time appears only if its level
            // is in force, the record was sampled in this run and an error was actually stamped.
            ok = ok && srm_xml_element_start(fp, "DiskSize") == 0 &&
                 element(fp,
                         f.notice_level != 0 && f.notice_level_check_num != 0 && v &&
                             f.notice_ticktime != 0,
                         "NoticeErrorTime", time_text(f.notice_ticktime)) &&
                 element(fp, f.warning_level != 0 && v && f.warning_ticktime != 0,
                         "WarningErrorTime", time_text(f.warning_ticktime)) &&
                 element(fp, v, "CurrentSize", std::to_string(kib(r.current_free_size))) &&
                 element(fp, v, "InitSize", std::to_string(kib(r.init_free_size))) &&
                 element(fp, v, "MinSize", std::to_string(kib(r.min_free_size))) &&
                 element(fp, v, "UpdateCount", std::to_string(f.notice_level_over_count)) &&
                 srm_xml_element_end(fp, "DiskSize") == 0;
        } else {
            ok = ok && srm_xml_element_none(fp, "DiskSize") == 0;
        }
        ok = ok && element(fp, v, "TotalSize", std::to_string(kib(r.disk_capacity))) &&
             element(fp, v, "DeviceName", r.specialfile_name) &&
             srm_xml_element_end(fp, "Mount") == 0;
    }
    ok = ok && srm_xml_element_end(fp, "MountList") == 0;
    return ok ? 0 : -1;
}

}  // namespace

// Without stored passes there is nothing new to report, so it returns 0 and leaves the file alone.
// It therefore has to be called before srmonitor_disk_analyze resets the pass count.
int srmonitor_diskcap_analyze_xml() {
    lcom_putlog(SRM_TRACE, "diskcapacity analyzer xml output start");
    if (diskcapacity_monitor_cnt == 0) {
        lcom_putlog(SRM_TRACE, "diskcapacity analyzer xml data nothing out put end");
        return 0;
    }
    // The callback writes one Analyze element and answers null on success, or a text naming the
    // step that failed, so the steps have to stay in document order.
    const int r =
        srm_xml_append(srm_disk_ana_fname.c_str(), "vudod_diskcapacity_analyze_list",
                       "srmonitor_diskcap_analyze_xml", [](FILE* fp) -> const char* {
                           if (srm_xml_element_start(fp, "Analyze") != 0)
                               return "diskcapacity analyzer srm_xml_element_start";
                           if (srm_xml_com_header(fp, 1, nodename.c_str(), osversion.c_str(),
                                                  std::time(nullptr), time_zone.c_str()) != 0)
                               return "diskcapacity analyzer srm_xml_com_header";
                           if (srmonitor_diskcap_analyze_xml_mountlist(fp) != 0)
                               return "diskcapacity analyzer srm_xml_element_start";
                           if (srm_xml_element_end(fp, "Analyze") != 0)
                               return "diskcapacity analyzer srm_xml_element_end";
                           return nullptr;
                       });
    if (r == 0) lcom_putlog(SRM_TRACE, "diskcapacity analyzer xml output end");
    return r;
}

// Applies the size and keep limits to the analysis report, using the move time shared through
// srm_mon_movetime, and answers 0 in every case.
int srmonitor_diskana_logctl(uint64_t size, int32_t keep) {
    srm_com_logctl(srm_disk_ana_fname.c_str(), &srm_mon_movetime, size, keep, 0, 0);
    return 0;
}
