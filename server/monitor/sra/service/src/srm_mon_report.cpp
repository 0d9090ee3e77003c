// The monitor report: one "Monitor" element per held sample, oldest first.
#include <string>

#include "srm.h"
#include "srm_mon.h"
#include "srm_xml.h"

namespace {

using Out = SrmXmlOut;
const auto percent = srm_xml_percent;

// Each mon_ function builds its own Out over the shared FILE and reads o.ok once after the last
// element, so 0 means the whole part was written and -1 that it was not.
int mon_system(FILE* fp, const psmon_sysinfo& s) {
    const cpuinformation& c = s.cpuinfo;
    Out o{fp};
    o.start("System").start("CPU").add("Count", srm_xml_num(c.cpu_number));
    o.add("Utilization", percent(c.utilization)).add("Total", srm_xml_num(c.time_total));
    o.add("User", srm_xml_num(c.time_user)).add("Nice", srm_xml_num(c.time_nice));
    o.add("System", srm_xml_num(c.time_system)).add("Idle", srm_xml_num(c.time_idle));
    o.add("IOWait", srm_xml_num(c.time_iowait)).add("Intr", srm_xml_num(c.time_intr));
    o.add("SoftIntr", srm_xml_num(c.time_sintr)).add("Steal", srm_xml_num(c.time_steal)).end("CPU");
    o.start("Memory").add("TotalSize", srm_xml_num(s.memsize));
    // Used memory is what remains after buffers, free memory and cache are taken off: a memsize of
    // 8000 with 500, 2000 and 1500 gives 4000.
    o.add("CurrentSize", srm_xml_num(s.memsize - s.bufsize - s.memfree - s.cachesize));
    o.add("BufSize", srm_xml_num(s.bufsize)).end("Memory");
    o.start("Swap").add("TotalSize", srm_xml_num(s.swapsize));
    // Swap has only a total and a free figure, so the used part is their difference: 2048 less
    // 1536 gives 512.
    o.add("CurrentSize", srm_xml_num(s.swapsize - s.swapfree)).end("Swap");
    o.start("Thread").add("LimitSize", srm_xml_num(s.nthread_limit));
    o.add("CurrentSize", srm_xml_num(s.nthread)).end("Thread");
    o.start("File")
        .add("LimitSize", srm_xml_num(s.nfile_limit))
        .add("CurrentSize", srm_xml_num(s.nfile));
    o.add("LimitiNode", srm_xml_num(s.maxinode))
        .add("CurrentiNode", srm_xml_num(s.ninode))
        .end("File");
    // Two elements close here: Process, and then the System element opened in the first chain.
    o.start("Process").add("CurrentCount", srm_xml_num(s.procnum)).end("Process").end("System");
    return o.ok ? 0 : -1;
}

// Entries keep the order of s.usr, that is of first appearance and not of uid; an empty list still
// yields a User element with nothing inside.
int mon_user(FILE* fp, const psmon_sysinfo& s) {
    Out o{fp};
    o.start("User");
    for (const monitor_userinfo& u : s.usr) {
        o.start("UserInfo").add("ID", srm_xml_num(u.uid));
        o.text("Name", u.user, "srm_xml_mon_user").add("CurrentCount", srm_xml_num(u.uproc));
        o.end("UserInfo");
    }
    o.end("User");
    return o.ok ? 0 : -1;
}

// Processes are written in the order held, by ascending pid.
int mon_process(FILE* fp, const std::vector<psmon_procinfo>& procs) {
    Out o{fp};
    o.start("ProcessList");
    for (const psmon_procinfo& p : procs) {
        o.start("Process").add("PID", srm_xml_num(p.pid)).add("PPID", srm_xml_num(p.ppid));
        o.add("GID", srm_xml_num(p.gpid)).text("Stat", p.status, "srm_xml_mon_process");
        // psmon_procinfo holds no creation date, so the element is given by name alone; pagefaults
        // and IO below are handled alike.
        o.add("priority", srm_xml_num(p.priority)).none("CreationDate");
        o.start("SameNameProc").add("CurrentCount", srm_xml_num(p.proc_count)).end("SameNameProc");
        o.start("CPU").add("Utilization", percent(p.utilization));
        o.add("UserTime", srm_xml_num(p.utime)).add("SystemTime", srm_xml_num(p.stime)).end("CPU");
        o.start("Memory").add("PhysicalSize", srm_xml_num(p.physical_memsize));
        o.add("VirtualSize", srm_xml_num(p.virtual_memsize)).add("majflt", srm_xml_num(p.majflt));
        o.add("minflt", srm_xml_num(p.minflt)).none("pagefaults").end("Memory");
        o.start("User").add("UID", srm_xml_num(p.uid));
        o.text("UName", p.user_name, "srm_xml_mon_process").end("User");
        o.start("Thread").add("CurrentCount", srm_xml_num(p.nthread)).end("Thread");
        o.start("File").add("CurrentCount", srm_xml_num(p.nfile)).end("File");
        // name() gives the long name when there is one and falls back to pname for a process with
        // an empty command line.
        o.none("IO").text("PName", p.name(), "srm_xml_mon_process").end("Process");
    }
    o.end("ProcessList");
    return o.ok ? 0 : -1;
}

}  // namespace

// The lambda reports to srm_xml_append by its return value: the name of the step that failed, or
// null when every sample was written.
int srm_mon_fini_store_resource_data() {
    return srm_xml_append(srm_mon_ofile.c_str(), "vudod_monitor_list",
                          "srm_mon_fini_store_resource_data", [](FILE* fp) -> const char* {
                              // The samples are only read here; res_data_p keeps them.
                              for (const auto& d : res_data_p) {
                                  // The order of these steps is the layout of the report. The
                                  // first one to fail ends the loop, so no later sample is
                                  // attempted.
                                  if (srm_xml_element_start(fp, "Monitor") != 0)
                                      return "srm_xml_element_start";
                                  // Node name, system version and time zone are shared by all
                                  // samples, while the timestamp is the sample's own.
                                  if (srm_xml_com_header(fp, 1, nodename.c_str(), osversion.c_str(),
                                                         d->timestamp, time_zone.c_str()) != 0)
                                      return "srm_xml_com_header";
                                  if (mon_system(fp, d->sinfo) != 0) return "srm_xml_mon_system";
                                  if (mon_user(fp, d->sinfo) != 0) return "srm_xml_mon_user";
                                  if (mon_process(fp, d->procs) != 0) return "srm_xml_mon_process";
                                  if (srm_xml_element_end(fp, "Monitor") != 0)
                                      return "srm_xml_element_end";
                              }
                              return nullptr;
                          });
}
