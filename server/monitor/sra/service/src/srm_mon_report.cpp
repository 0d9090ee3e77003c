// The monitor report: one "Monitor" element per held sample, oldest first.
#include <string>

#include "srm.h"
#include "srm_mon.h"
#include "srm_xml.h"

namespace {

// A rate of 0 to 1 as a whole percentage, cut toward zero.
std::string percent(double rate) {
    return std::to_string(static_cast<uint32_t>(rate * 100));
}

template <typename T>
std::string num(T v) {
    return std::to_string(v);
}

// Runs the element writers in order; false at the first that fails.
struct Out {
    FILE* fp;
    bool ok = true;
    Out& start(const char* tag) {
        ok = ok && srm_xml_element_start(fp, tag) == 0;
        return *this;
    }
    Out& end(const char* tag) {
        ok = ok && srm_xml_element_end(fp, tag) == 0;
        return *this;
    }
    Out& add(const char* tag, const std::string& value) {
        ok = ok && srm_xml_element_add(fp, tag, value.c_str()) == 0;
        return *this;
    }
    Out& none(const char* tag) {
        ok = ok && srm_xml_element_none(fp, tag) == 0;
        return *this;
    }
    Out& text(const char* tag, const std::string& value, const char* who) {
        ok = ok && srm_xml_add_escaped(fp, tag, value.c_str(), who) == 0;
        return *this;
    }
};

int mon_system(FILE* fp, const psmon_sysinfo& s) {
    const cpuinformation& c = s.cpuinfo;
    Out o{fp};
    o.start("System").start("CPU").add("Count", num(c.cpu_number));
    o.add("Utilization", percent(c.utilization)).add("Total", num(c.time_total));
    o.add("User", num(c.time_user)).add("Nice", num(c.time_nice));
    o.add("System", num(c.time_system)).add("Idle", num(c.time_idle));
    o.add("IOWait", num(c.time_iowait)).add("Intr", num(c.time_intr));
    o.add("SoftIntr", num(c.time_sintr)).add("Steal", num(c.time_steal)).end("CPU");
    o.start("Memory").add("TotalSize", num(s.memsize));
    o.add("CurrentSize", num(s.memsize - s.bufsize - s.memfree - s.cachesize));
    o.add("BufSize", num(s.bufsize)).end("Memory");
    o.start("Swap").add("TotalSize", num(s.swapsize));
    o.add("CurrentSize", num(s.swapsize - s.swapfree)).end("Swap");
    o.start("Thread").add("LimitSize", num(s.nthread_limit));
    o.add("CurrentSize", num(s.nthread)).end("Thread");
    o.start("File").add("LimitSize", num(s.nfile_limit)).add("CurrentSize", num(s.nfile));
    o.add("LimitiNode", num(s.maxinode)).add("CurrentiNode", num(s.ninode)).end("File");
    o.start("Process").add("CurrentCount", num(s.procnum)).end("Process").end("System");
    return o.ok ? 0 : -1;
}

int mon_user(FILE* fp, const psmon_sysinfo& s) {
    Out o{fp};
    o.start("User");
    for (const monitor_userinfo& u : s.usr) {
        o.start("UserInfo").add("ID", num(u.uid));
        o.text("Name", u.user, "srm_xml_mon_user").add("CurrentCount", num(u.uproc));
        o.end("UserInfo");
    }
    o.end("User");
    return o.ok ? 0 : -1;
}

int mon_process(FILE* fp, const std::vector<psmon_procinfo>& procs) {
    Out o{fp};
    o.start("ProcessList");
    for (const psmon_procinfo& p : procs) {
        o.start("Process").add("PID", num(p.pid)).add("PPID", num(p.ppid));
        o.add("GID", num(p.gpid)).text("Stat", p.status, "srm_xml_mon_process");
        o.add("priority", num(p.priority)).none("CreationDate");
        o.start("SameNameProc").add("CurrentCount", num(p.proc_count)).end("SameNameProc");
        o.start("CPU").add("Utilization", percent(p.utilization));
        o.add("UserTime", num(p.utime)).add("SystemTime", num(p.stime)).end("CPU");
        o.start("Memory").add("PhysicalSize", num(p.physical_memsize));
        o.add("VirtualSize", num(p.virtual_memsize)).add("majflt", num(p.majflt));
        o.add("minflt", num(p.minflt)).none("pagefaults").end("Memory");
        o.start("User").add("UID", num(p.uid));
        o.text("UName", p.user_name, "srm_xml_mon_process").end("User");
        o.start("Thread").add("CurrentCount", num(p.nthread)).end("Thread");
        o.start("File").add("CurrentCount", num(p.nfile)).end("File");
        o.none("IO").text("PName", p.name(), "srm_xml_mon_process").end("Process");
    }
    o.end("ProcessList");
    return o.ok ? 0 : -1;
}

}  // namespace

int srm_mon_fini_store_resource_data() {
    return srm_xml_append(srm_mon_ofile.c_str(), "vudod_monitor_list",
                          "srm_mon_fini_store_resource_data", [](FILE* fp) -> const char* {
                              for (const auto& d : res_data_p) {
                                  if (srm_xml_element_start(fp, "Monitor") != 0)
                                      return "srm_xml_element_start";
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
