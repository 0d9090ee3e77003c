// What an action run takes from the system and process analysis: the error bits, the
// figures its reports show and the users over their process count.
#include "srm_action.h"
#include "srm_ana.h"

void srm_act_collect(std::vector<srm_act_proc_entry>& procs, srm_act_sys_entry& sys) {
    for (const analyze_proc_info& p : srm_analyze_info.procinfo_top)
        procs.push_back({p.error_flag, p.old_error_flag, p.pid, p.pname});
    const analyze_sys_info& s = srm_analyze_info.sysinfo;
    sys.error_flag = s.error_flag;
    sys.old_error_flag = s.old_error_flag;
    sys.cpu_utilization = s.cpu_utilization;
    sys.memsize = s.memsize;
    sys.memsize_total = s.memsize_total;
    sys.swap = s.swap;
    sys.swap_total = s.swap_total;
    sys.nfile = s.nfile;
    sys.nfile_limit = s.nfile_limit;
    sys.nthread = s.nthread;
    sys.nthread_limit = s.nthread_limit;
    for (const analyze_userinfo& u : s.user)
        sys.user.push_back({static_cast<int>(u.error), static_cast<int>(u.old_error), u.uid,
                            u.uproc, u.uproc_limitl, u.user});
}
