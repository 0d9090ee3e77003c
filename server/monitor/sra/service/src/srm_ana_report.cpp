// The analysis report: one "Analyze" element per run with each item's error bits of this
// run and the last, its error time and its first, current and highest figures.
#include <string>

#include "srm.h"
#include "srm_ana.h"
#include "srm_ana_conf.h"
#include "srm_xml.h"

namespace {

// Writes the analysis records as XML: srm_ana_fini_store_data appends one "Analyze" element, and
// within it the header, the system, the users and the processes follow in that order. Each part
// walks its records through an SrmXmlOut on the same file and checks the writer once, at its end.
// A failing part is passed up as the name of the step, which tells the append function where
// writing stopped. The records are read from the global srm_analyze_info and not changed, so the
// run's analysis must be finished first.
std::string when(time_t t) {
    char buf[32];
    srm_xml_com_tick2str(t, buf, sizeof buf);
    return buf;
}

// The three children every item begins with.
void flags(SrmXmlOut& o, int32_t now, int32_t before, int32_t bit, time_t err_time) {
    // One bit is cut out of each word: with 0x05, SRM_SYS_SWAP (0x04) gives a nonzero value and
    // SRM_SYS_MEMORY (0x02) gives 0. The caller must pass a bit of the same enumeration as the
    // word, because system and process bits share numbers.
    o.add("ErrorFlag", srm_xml_com_flag(now & bit));
    o.add("OldErrorFlag", srm_xml_com_flag(before & bit));
    o.add("ErrorTime", when(err_time));
}

// The start and end calls must pair up by hand, since each element is closed by name. Calls in
// between are not tested; the writer's ok decides the result at the end.
int ana_system(FILE* fp, const analyze_sys_info& s) {
    SrmXmlOut o{fp};
    const int32_t e = s.error_flag, old = s.old_error_flag;
    o.start("System").start("CPU");
    flags(o, e, old, SRM_SYS_CPU, s.cpu_err_time);
    o.add("Utilization", srm_xml_percent(s.cpu_utilization));
    o.add("MaxUtilization", srm_xml_percent(s.cpu_utilization_max));
    o.add("UpdateCount", srm_xml_num(s.cpu_count)).end("CPU");
    o.start("Memory");
    flags(o, e, old, SRM_SYS_MEMORY, s.memsize_err_time);
    o.add("CurrentSize", srm_xml_num(s.memsize)).add("TotalSize", srm_xml_num(s.memsize_total));
    o.add("InitSize", srm_xml_num(s.memsize_first)).add("MaxSize", srm_xml_num(s.memsize_max));
    o.add("UpdateCount", srm_xml_num(s.memsize_count)).end("Memory");
    o.start("Swap");
    flags(o, e, old, SRM_SYS_SWAP, s.swap_err_time);
    o.add("CurrentSize", srm_xml_num(s.swap)).add("TotalSize", srm_xml_num(s.swap_total));
    o.add("InitSize", srm_xml_num(s.swap_first)).add("MaxSize", srm_xml_num(s.swap_max));
    o.add("UpdateCount", srm_xml_num(s.swap_count)).end("Swap");
    o.start("Thread");
    flags(o, e, old, SRM_SYS_THREAD, s.nthread_err_time);
    // TotalCount carries the limit here, and likewise under File, while for Memory and Swap the
    // matching child is a total size.
    o.add("CurrentCount", srm_xml_num(s.nthread)).add("TotalCount", srm_xml_num(s.nthread_limit));
    o.add("InitCount", srm_xml_num(s.nthread_first)).add("MaxCount", srm_xml_num(s.nthread_max));
    o.add("UpdateCount", srm_xml_num(s.nthread_count)).end("Thread");
    o.start("File");
    flags(o, e, old, SRM_SYS_FILE, s.nfile_err_time);
    o.add("CurrentCount", srm_xml_num(s.nfile)).add("TotalCount", srm_xml_num(s.nfile_limit));
    o.add("InitCount", srm_xml_num(s.nfile_first)).add("MaxCount", srm_xml_num(s.nfile_max));
    o.add("UpdateCount", srm_xml_num(s.nfile_count)).end("File").end("System");
    return o.ok ? 0 : -1;
}

// Users come out in the order in which they first appeared. With no users the "User" element is
// still written, but empty.
int ana_user(FILE* fp, const analyze_sys_info& s) {
    SrmXmlOut o{fp};
    o.start("User");
    for (const analyze_userinfo& u : s.user) {
        // A user has a single check, so its error words are passed whole and not masked by a bit.
        o.start("UserInfo").add("ErrorFlag", srm_xml_com_flag(u.error));
        o.add("OldErrorFlag", srm_xml_com_flag(u.old_error)).add("ErrorTime", when(u.time));
        o.add("ID", srm_xml_num(u.uid)).text("Name", u.user, "srm_xml_ana_user");
        // The limit is passed on as the number it is; an unlimited one is not singled out here.
        o.add("CurrentCount", srm_xml_num(u.uproc)).add("LimitCount", srm_xml_num(u.uproc_limitl));
        o.add("UpdateCount", srm_xml_num(u.uproc_count)).end("UserInfo");
    }
    o.end("User");
    return o.ok ? 0 : -1;
}

// Processes follow the order of the vector, ascending by pid, and each gets all seven items
// whether or not an error is set.
int ana_process(FILE* fp, const std::vector<analyze_proc_info>& procs) {
    SrmXmlOut o{fp};
    o.start("ProcessList");
    for (const analyze_proc_info& p : procs) {
        const int32_t e = p.error_flag, old = p.old_error_flag;
        // The process record holds no creation time, so this child is written without a value.
        o.start("Process").add("PID", srm_xml_num(p.pid)).none("CreationDate");
        o.start("CPU");
        flags(o, e, old, SRM_PROC_CPU, p.cpu_err_time);
        o.add("Utilization", srm_xml_percent(p.cpu_utilization));
        o.add("MaxUtilization", srm_xml_percent(p.cpu_utilization_max));
        o.add("UpdateCount", srm_xml_num(p.cpu_count)).end("CPU");
        o.start("MemoryLeak");
        flags(o, e, old, SRM_PROC_MEMLEAK, p.memsize_err_time);
        o.add("CurrentSize", srm_xml_num(p.memsize)).add("InitSize", srm_xml_num(p.memsize_first));
        o.add("MaxSize", srm_xml_num(p.memsize_max))
            .add("UpdateCount", srm_xml_num(p.memsize_count));
        o.end("MemoryLeak").start("ThreadLeak");
        flags(o, e, old, SRM_PROC_THREADLEAK, p.nthread_err_time);
        o.add("CurrentCount", srm_xml_num(p.nthread))
            .add("InitCount", srm_xml_num(p.nthread_first));
        o.add("MaxCount", srm_xml_num(p.nthread_max))
            .add("UpdateCount", srm_xml_num(p.nthread_count));
        o.end("ThreadLeak").start("FileLeak");
        // FileLeak and FileLimit report the same open-file figures but are separate checks, each
        // with its own bit and its own error time: fileleak_err_time here, nfile_err_time below.
        // Swapping the two would date one error by the other.
        flags(o, e, old, SRM_PROC_FILELEAK, p.fileleak_err_time);
        o.add("CurrentCount", srm_xml_num(p.nfile)).add("InitCount", srm_xml_num(p.nfile_first));
        o.add("MaxCount", srm_xml_num(p.nfile_max)).add("UpdateCount", srm_xml_num(p.nfile_count));
        o.end("FileLeak").start("FileLimit");
        flags(o, e, old, SRM_PROC_FILEOPEN, p.nfile_err_time);
        o.add("CurrentCount", srm_xml_num(p.nfile)).add("MaxCount", srm_xml_num(p.nfile_max));
        o.end("FileLimit").start("Defunct");
        flags(o, e, old, SRM_PROC_DEFUNCT, p.defunct_err_time);
        o.add("UpdateCount", srm_xml_num(p.defunct_count)).end("Defunct").start("SameNameProc");
        flags(o, e, old, SRM_PROC_COUNT, p.proc_count_err_time);
        // This item counts processes and not samples, hence CurrentCount and no UpdateCount.
        o.add("CurrentCount", srm_xml_num(p.proc_count)).end("SameNameProc");
        o.text("PName", p.pname, "srm_xml_ana_process").end("Process");
    }
    o.end("ProcessList");
    return o.ok ? 0 : -1;
}

}  // namespace

int srm_ana_fini_store_data() {
    // The callback returns null on success or the name of the step that failed. These names are
    // labels for the message: ana_system reports itself as "srm_xml_ana_system".
    return srm_xml_append(srm_ana_ofile.c_str(), "vudod_analyze_list", "srm_ana_fini_store_data",
                          [](FILE* fp) -> const char* {
                              const analyze_info& a = srm_analyze_info;
                              if (srm_xml_element_start(fp, "Analyze") != 0)
                                  return "srm_xml_element_start";
                              if (srm_xml_com_header(fp, 1, nodename.c_str(), osversion.c_str(),
                                                     a.timestamp, time_zone.c_str()) != 0)
                                  return "srm_xml_com_header";
                              if (ana_system(fp, a.sysinfo) != 0) return "srm_xml_ana_system";
                              if (ana_user(fp, a.sysinfo) != 0) return "srm_xml_ana_user";
                              if (ana_process(fp, a.procinfo_top) != 0)
                                  return "srm_xml_ana_process";
                              // Reached when all three parts were written; an earlier failure
                              // returns before the closing tag.
                              if (srm_xml_element_end(fp, "Analyze") != 0)
                                  return "srm_xml_element_end";
                              return nullptr;
                          });
}
