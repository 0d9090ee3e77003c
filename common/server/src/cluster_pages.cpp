// The cluster property page (every cluster-wide setting, then the server, group and
// monitor lists) and the four stops of the whole cluster. The settings are all or
// nothing: any failed read but the cluster state answers "ErrorCode=-1".
#include <algorithm>
#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"

namespace {

struct Records {
    MOX_CLS_INFO_EX cls{};
    MOX_MDAGENT_INFO md{};
    MOX_MDAGENTADD_INFO mdadd{};
    uint32_t status = 9;
    MOX_CLSADD_INFO_EX add{};
    MOX_CLSJRA_INFO jra{};
};

int u(uint32_t v) {
    return static_cast<int>(v);
}

void settings(Answer& a, const Records& r) {
    const MOX_CLS_INFO_EX& c = r.cls;
    const MOX_CLSADD_INFO_EX& x = r.add;
    const MOX_CLSJRA_INFO& j = r.jra;
    a.add("ClusterName=\"%s\"\n", fld(c.name).c_str());
    a.add("Description=\"%s\"\n", fld(c.comment).c_str());
    a.add("Status=%d\n", u(r.status));
    a.add("BootTimeOut=%d\nHBTimeOut=%d\nHBInterval=%d\nAPITimeout=%d\nTimeOutMultiple=%d\n",
          u(c.bootto), u(c.hbto), u(c.hbitv), u(c.apito), u(c.toratio));
    a.add("APIPort=%d\nTransPort=%d\nHBPort=%d\nKernelHBPort=%d\nHTTPPort=%d\nAlertSyncPort=%d\n",
          c.apiport, c.trnport, c.hbport, c.lankhbport, c.wmport, c.alertport);
    a.add("LogMethod=%d\nLogPort=%d\n", c.logmethod, c.logport);
    a.add("MirrorAgentPortNum=%d\n", r.md.agentport);
    a.add("ShutdownMonitor=%d\n", c.stall);
    a.add("ShutdownMethod=\"%s\"\nAction=\"%s\"\n", fld(c.method).c_str(), fld(c.action).c_str());
    a.add("Sigtermhandler=%d\nUseHBtimeout=%d\nMonTimeout=%d\nSysinfoCollect=%d\n", c.sigtermflag,
          c.usehbflag, u(c.monto), c.sysinfoflag);
    a.add("HBDelayWarn=%d\nMonitorDelayWarn=%d\n", u(c.hbdelay), u(c.mondelay));
    a.add("MailAddr=\"%s\"\n", fld(c.mail).c_str());
    a.add("UseNetWarningLight=%d\nUseSNMPTrap=%d\n", c.usewnflag, c.altexecflag);
    a.add("CIAlertFlag=%d\nEnableAlertSetting=%d\n", x.cialertflag, x.enalertflag);
    a.add("AutoMirrorRecovery=%d\n", u(r.md.autorecovery));
    const MOX_MDAGENTADD_INFO& m = r.mdadd;
    a.add("CollectMirrorMessage=%d\nReceiveTimeout=%d\nSendTimeout=%d\nRecoveryDataSize=%d\n",
          m.statistics, u(m.srvto), u(m.sendto), m.recoversize);
    a.add("RecoveryRetryCount=%d\nStartWaitTime=%d\nCPIOTimeout=%d\n", m.recoverretry,
          m.mdstartwait, m.cpioto);
    a.add("RequestQueueMaximumNumber=%d\n", u(r.md.reqlimit));
    a.add("BitmapUpdateInterval=%d\n", u(m.bminterval));
    a.add("ClusterPartitionOperation=\"%s\"\nDataPartitionOperation=\"%s\"\n",
          fld(m.errcpact).c_str(), fld(m.errdpact).c_str());
    a.add("MountExclusion=%d\nServerDownNotify=%d\nMaxRebootCount=%d\nMaxCountResetTime=%d\n",
          c.exclusion, u(c.notify), u(c.maxreboot), u(c.resettime));
    a.add("FStopFlag=%d\nFStopAct=\"%s\"\nFStopTo=%d\nFStopScriptFlag=%d\n", x.fstopflag,
          fld(x.fstopact).c_str(), x.fstopto, x.fstopscriptflag);
    a.add("ProcRecoveryAct=%d\nHaRecoveryRetry=%d\nHaRecoveryAct=%d\nNotRecoveryAct=%d\n",
          x.procrecoveryact, x.harecoveryretry, x.harecoveryact, x.notrecoveryact);
    a.add("RscRecoveryAct=%d\nAutoStartFlag=%d\nRscAct=%d\nRscDeact=%d\nMonitor=%d\n",
          x.rscrecoveryact, x.autoactflag, x.rscactctrl, x.rscdeactctrl, x.monactctrl);
    a.add("CPUFreqFlag=%d\n", x.cpufreqflag);
    a.add("InstPath=\"%s\"\nHeapSize=%d\nLogLevel=\"%s\"\n", fld(j.instpath).c_str(), j.heapsize,
          fld(j.loglevel).c_str());
    a.add("LogGenNum=%d\nLogRotateMethod=%d\nLogSize=%d\nLogStartTime=\"%s\"\n", j.loggennum,
          j.logrotatemethod, j.logsize, fld(j.logstarttime).c_str());
    a.add("LogRotateInt=%d\nMeaRetry=%d\nChangeCnt=%d\nMeaInt=%d\nGcMeaInt=%d\n", j.logrotateint,
          j.mearetry, j.changecnt, j.meaint, j.gcmeaint);
    a.add("WLMeaRetry=%d\nWLChangeCnt=%d\nWLMeaInt=%d\nWLAveMeaInt=%d\n", j.wlmearetry,
          j.wlchangecnt, j.wlmeaint, j.wlavemeaint);
    a.add("AdminPort=%d\nConRetry=%d\nConWait=%d\nLBAdminPort=%d\nHealthChk=%d\n", j.adminport,
          j.conretry, j.conwait, j.lbadminport, j.healthchk);
    a.add("HtmlDir=\"%s\"\nHtmlFile=\"%s\"\nHtmlReFile=\"%s\"\n", fld(j.htmldir).c_str(),
          fld(j.htmlfile).c_str(), fld(j.htmlrefile).c_str());
    a.add("HtmlRetry=%d\nHtmlWait=%d\nLoadBalancer=%d\n", j.htmlretry, j.htmlwait, j.lbtype);
    a.add("ManagementIp=\"%s\"\nConnectPort=%d\n", fld(j.mgmtip).c_str(), j.port);
    a.add("NpRecoveryAct=%d\n", x.nprecoveryact);
}

template <typename T, typename Read>
int read_into(T& rec, Read read) {
    int size = sizeof rec;
    return read(&rec, &size);
}

}  // namespace

int cluster_property(request* r, char* args, int, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -1;
    }
    Answer a(r, out, room);
    ApiConnection c;
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. errcode:0x%0x", host, rc);
        a.add("//apicl_connect(%s) retcode=0x%0x\nErrorCode=-1\n", host, rc);
        return a.finish();
    }
    a.add("ServerName=\"%s\"\n", host);
    auto done = [&](int rv) {
        if (rv > 0) trace_answer("GetKestravionInfo", out, rv);
        return rv;
    };
    auto fail = [&](const char* call, int code) {
        if (call) a.add("//%s(%#x) called failed. errorcode=0x%0x\n", call, 0u, code);
        a.add("ErrorCode=-1\n");
        return done(a.finish());
    };
    Records rec;
    if ((rc = read_into(rec.cls, [&](auto* b, int* s) { return apicl_clsinfo_get_ex(c.h, b, s); })))
        return fail("apicl_clsinfo_get", rc);
    if (is_mirror_edition()) {
        if ((rc = read_into(rec.md,
                            [&](auto* b, int* s) { return apicl_mdagentinfo_get(c.h, b, s); })))
            return fail("apiclw_mdagentinfo_get", rc);
        if ((rc = read_into(rec.mdadd,
                            [&](auto* b, int* s) { return apicl_mdagentaddinfo_get(c.h, b, s); })))
            return fail("apicl_mdagentaddinfo_get", rc);
    }
    int stsize = 0;
    rc = apicl_clsstat_get(c.h, nullptr, &stsize);
    if (rc != 0 && rc != 0x1000006) return fail("apicl_clsstat_get", rc);
    if (stsize > 0) {
        std::vector<char> st(std::max<size_t>(static_cast<size_t>(stsize), sizeof(MOX_CLS_STAT)));
        rc = apicl_clsstat_get(c.h, reinterpret_cast<MOX_CLS_STAT*>(st.data()), &stsize);
        if (rc == 0)
            rec.status = reinterpret_cast<MOX_CLS_STAT*>(st.data())->color;
        else
            WLOG(1, "apicl_clsstat_get(%p, %p, %d) called failed. errorcode=0x%0x", c.h,
                 static_cast<void*>(st.data()), stsize, rc);
    }
    bool ok = true;
    if ((rc = read_into(rec.add,
                        [&](auto* b, int* s) { return apicl_clsaddinfo_get_ex(c.h, b, s); }))) {
        WLOG(1, "apicl_clsaddinfo_get_ex failed. result=0x%0x", rc);
        ok = false;
    }
    if ((rc = read_into(rec.jra,
                        [&](auto* b, int* s) { return apicl_clsjrainfo_get(c.h, b, s); }))) {
        WLOG(1, "apicl_clsjrainfo_get failed. result=0x%0x", rc);
        ok = false;
    }
    std::vector<MOX_WM_SRVMAININFO> servers(static_cast<size_t>(std::max(g_conf.srvmaxnum, 1)));
    NameStatTable groups(g_conf.grpmaxnum), monitors(g_conf.monmaxnum);
    int nsrv = 0, ngrp = 0, nmon = 0;
    if (ok && (rc = get_srvlist_info(c.h, servers.data(), &nsrv)) != 0) {
        WLOG(1, "get_srv_list_info error.errorNo: %d. ", rc);
        ok = false;
    }
    if (ok && (rc = get_grplist_info(c.h, groups.rows.data(), &ngrp)) != 0) {
        WLOG(1, "get_grplist_info error.erroNo:%d. ", rc);
        ok = false;
    }
    if (ok && (rc = get_monlist_info(c.h, monitors.rows.data(), &nmon)) != 0) {
        WLOG(1, "get_monlist_info error.erroNo:%d.", rc);
        ok = false;
    }
    if (!ok) return fail(nullptr, 0);
    settings(a, rec);
    a.add("Servers.Length=%d\n", nsrv);
    for (int i = 0; i < nsrv; ++i)
        a.add("Servers[%d]=\"%s\",%d,%d\n", i, servers[i].name, u(servers[i].stat),
              servers[i].vmserverflag);
    auto list = [&](const char* key, NameStatTable& t, int n) {
        a.add("%s.Length=%d\n", key, n);
        for (int i = 0; i < n; ++i) {
            a.add("%s[%d]=\"%s\"", key, i, t.rows[i].name);
            for (int s = 0; s < nsrv && s < g_conf.srvmaxnum; ++s)
                a.add(",%d", u(t.rows[i].lpstatlist[s]));
            a.add("\n");
        }
    };
    list("Groups", groups, ngrp);
    list("Monitors", monitors, nmon);
    a.add("ErrorCode=0\n");
    return done(a.finish());
}

int cluster_action(request* r, char* args, int, char* out, int room, uint32_t opt) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    static const struct {
        uint32_t opt;
        const char* text;
    } names[] = {{0x1000002, "MOX_DWNOPT_HALT"},
                 {0x1000003, "MOX_DWNOPT_REBOOT"},
                 {0x1000001, "MOX_DWNOPT_STOP"},
                 {0x1000004, "MOX_DWNOPT_SUSPEND"}};
    for (const auto& n : names)
        if (n.opt == opt) WLOG(4, "opt=0x%x(%s | MOX_DWNOPT_STOPCHK)", opt, n.text);
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -2;
    }
    int rc = apiclw_allsrv_stop(host, opt);
    if (rc == 0)
        WLOG(4, "apiclw_allsrv_stop(%s, %d) called OK. errorcode=0x%0x", host,
             static_cast<int>(opt), rc);
    else
        WLOG(1, "apiclw_allsrv_stop(%s, %d) called failed. errorcode=0x%0x", host,
             static_cast<int>(opt), rc);
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", rc);
    int rv = a.finish();
    if (rv > 0) trace_answer("clusterstop", out, rv);
    return rv;
}
