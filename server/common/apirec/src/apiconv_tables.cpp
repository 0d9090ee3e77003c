// The conversion tables: every converted integer of every API record, once.
#include <array>
#include <cstring>

#include "apiconv.h"

namespace apiconv {
namespace {

consteval FieldSpec field(size_t offset, size_t width, Conv conv) {
    if (conv == Conv::u16 && width != 2)
        throw "16-bit conversion of a field that is not 16 bits wide";
    if (conv != Conv::u16 && width != 4)
        throw "32-bit conversion of a field that is not 32 bits wide";
    return FieldSpec{static_cast<uint32_t>(offset), static_cast<uint8_t>(width), conv};
}

#define C32(T, f) field(offsetof(T, f), sizeof(T::f), Conv::u32)
#define C16(T, f) field(offsetof(T, f), sizeof(T::f), Conv::u16)
#define P16(T, f) field(offsetof(T, f), sizeof(T::f), Conv::port16in32)

template <size_t N>
constexpr RecordSpec record(const char* name, uint32_t size, const std::array<FieldSpec, N>& f) {
    return RecordSpec{name, size, std::span<const FieldSpec>(f)};
}

template <typename... F>
constexpr auto fields(F... f) {
    return std::array<FieldSpec, sizeof...(F)>{f...};
}

// ---- lists
constexpr auto f_name = fields(C32(MOX_NAME, priority));
constexpr RecordSpec r_name = record("MOX_NAME", sizeof(MOX_NAME), f_name);
constexpr auto f_result = fields(C32(MOX_RESULT, result), C32(MOX_RESULT, status));
constexpr RecordSpec r_result = record("MOX_RESULT", sizeof(MOX_RESULT), f_result);
constexpr auto f_timeinfo = fields(C32(MOX_TIME_INFO, timetype), C32(MOX_TIME_INFO, type));
constexpr RecordSpec r_timeinfo = record("MOX_TIME_INFO", sizeof(MOX_TIME_INFO), f_timeinfo);
constexpr auto f_int = std::array<FieldSpec, 1>{field(0, 4, Conv::u32)};
constexpr RecordSpec r_int = record("int32", 4, f_int);

// ---- cluster
constexpr auto f_clsinfo =
    fields(C32(MOX_CLS_INFO, bootto), C32(MOX_CLS_INFO, hbto), C32(MOX_CLS_INFO, hbitv),
           C16(MOX_CLS_INFO, hbport), C16(MOX_CLS_INFO, apiport), C16(MOX_CLS_INFO, trnport),
           C32(MOX_CLS_INFO, stall), C32(MOX_CLS_INFO, toratio));
constexpr RecordSpec r_clsinfo = record("MOX_CLS_INFO", sizeof(MOX_CLS_INFO), f_clsinfo);

constexpr auto f_clsaddinfo = fields(
    C32(MOX_CLSADD_INFO, apito), P16(MOX_CLSADD_INFO, lankhbport), P16(MOX_CLSADD_INFO, wmport),
    P16(MOX_CLSADD_INFO, alertport), C32(MOX_CLSADD_INFO, notify), C32(MOX_CLSADD_INFO, maxreboot),
    C32(MOX_CLSADD_INFO, resettime), C32(MOX_CLSADD_INFO, hbdelay), C32(MOX_CLSADD_INFO, mondelay));
constexpr RecordSpec r_clsaddinfo =
    record("MOX_CLSADD_INFO", sizeof(MOX_CLSADD_INFO), f_clsaddinfo);

using CIE = MOX_CLS_INFO_EX;
constexpr auto f_clsinfo_ex =
    fields(C32(CIE, ver), C32(CIE, size), C32(CIE, sysinfoflag), C32(CIE, bootto), C32(CIE, hbto),
           C32(CIE, hbitv), C16(CIE, hbport), C16(CIE, apiport), C16(CIE, trnport), C32(CIE, stall),
           C32(CIE, toratio), C16(CIE, clsvport), C32(CIE, apito), C16(CIE, lankhbport),
           C16(CIE, wmport), C16(CIE, alertport), C32(CIE, notify), C32(CIE, maxreboot),
           C32(CIE, resettime), C32(CIE, hbdelay), C32(CIE, mondelay), C32(CIE, logmethod),
           C16(CIE, logport), C32(CIE, sigtermflag), C32(CIE, usehbflag), C32(CIE, monto),
           C32(CIE, usewnflag), C32(CIE, exclusion), C32(CIE, altexecflag), C32(CIE, foinfo),
           C32(CIE, deliverytype), C32(CIE, autoreturn));
constexpr RecordSpec r_clsinfo_ex = record("MOX_CLS_INFO_EX", sizeof(CIE), f_clsinfo_ex);

using CAE = MOX_CLSADD_INFO_EX;
constexpr auto f_clsaddinfo_ex = fields(
    C32(CAE, ver), C32(CAE, size), C32(CAE, cialertflag), C32(CAE, cialertgrp),
    C32(CAE, cialertmon), C32(CAE, cialertsrv), C32(CAE, fstopflag), C32(CAE, fstopto),
    C32(CAE, enalertflag), C32(CAE, cpufreqflag), C32(CAE, autoactflag), C32(CAE, rscactctrl),
    C32(CAE, rscdeactctrl), C32(CAE, monactctrl), C32(CAE, nprecoveryact),
    C32(CAE, procrecoveryact), C32(CAE, harecoveryretry), C32(CAE, harecoveryact),
    C32(CAE, notrecoveryact), C32(CAE, rscrecoveryact), C32(CAE, fstopscriptflag));
constexpr RecordSpec r_clsaddinfo_ex = record("MOX_CLSADD_INFO_EX", sizeof(CAE), f_clsaddinfo_ex);

constexpr auto f_clsstat =
    fields(C32(MOX_CLS_STAT, ver), C32(MOX_CLS_STAT, size), C32(MOX_CLS_STAT, color));
constexpr RecordSpec r_clsstat = record("MOX_CLS_STAT", sizeof(MOX_CLS_STAT), f_clsstat);

using JRA = MOX_CLSJRA_INFO;
constexpr auto f_clsjrainfo =
    fields(C32(JRA, heapsize), C32(JRA, loggennum), C32(JRA, logrotatemethod), C32(JRA, logsize),
           C32(JRA, logrotateint), C32(JRA, mearetry), C32(JRA, changecnt), C32(JRA, meaint),
           C32(JRA, gcmeaint), C32(JRA, wlmearetry), C32(JRA, wlchangecnt), C32(JRA, wlmeaint),
           C32(JRA, wlavemeaint), C32(JRA, adminport), C32(JRA, conretry), C32(JRA, conwait),
           C32(JRA, lbadminport), C32(JRA, healthchk), C32(JRA, htmlretry), C32(JRA, htmlwait),
           C32(JRA, lbtype), C32(JRA, port));
constexpr RecordSpec r_clsjrainfo = record("MOX_CLSJRA_INFO", sizeof(JRA), f_clsjrainfo);

constexpr auto f_mgipinfo = fields(C32(MOX_MGIP_INFO, ver), C32(MOX_MGIP_INFO, size));
constexpr RecordSpec r_mgipinfo = record("MOX_MGIP_INFO", sizeof(MOX_MGIP_INFO), f_mgipinfo);

constexpr auto f_mdagentinfo =
    fields(C32(MOX_MDAGENT_INFO, flushsleept), C16(MOX_MDAGENT_INFO, agentport),
           C16(MOX_MDAGENT_INFO, driverport), C32(MOX_MDAGENT_INFO, autorecovery),
           C32(MOX_MDAGENT_INFO, reqlimit));
constexpr RecordSpec r_mdagentinfo =
    record("MOX_MDAGENT_INFO", sizeof(MOX_MDAGENT_INFO), f_mdagentinfo);

using MAA = MOX_MDAGENTADD_INFO;
constexpr auto f_mdagentaddinfo =
    fields(C32(MAA, sync), C32(MAA, srvto), C32(MAA, conto), C32(MAA, sendto), C32(MAA, recvto),
           C32(MAA, ackto), C32(MAA, bminterval), C32(MAA, flushcount), C32(MAA, sendtimeout),
           C32(MAA, optmode), C32(MAA, recoversize), C32(MAA, recoverretry), C32(MAA, mdstartwait),
           C32(MAA, cpioto), C32(MAA, statistics));
constexpr RecordSpec r_mdagentaddinfo =
    record("MOX_MDAGENTADD_INFO", sizeof(MAA), f_mdagentaddinfo);

// ---- servers and interconnects
constexpr auto f_devinfo = fields(C32(MOX_DEV_INFO, devid));
constexpr RecordSpec r_devinfo = record("MOX_DEV_INFO", sizeof(MOX_DEV_INFO), f_devinfo);

constexpr auto f_srvinfo = fields(C32(MOX_SRV_INFO, index));
constexpr RecordSpec r_srvinfo = record("MOX_SRV_INFO", sizeof(MOX_SRV_INFO), f_srvinfo);

// reserve2 travels in sender order.
constexpr auto f_srvinfo_ex = fields(C32(MOX_SRV_INFO_EX, ver), C32(MOX_SRV_INFO_EX, size),
                                     C32(MOX_SRV_INFO_EX, vmflag), C32(MOX_SRV_INFO_EX, index));
constexpr RecordSpec r_srvinfo_ex =
    record("MOX_SRV_INFO_EX", sizeof(MOX_SRV_INFO_EX), f_srvinfo_ex);

// reserve_int and the device groups travel in sender order.
using SAI = MOX_SRVADD_INFO;
constexpr auto f_srvaddinfo =
    fields(C32(SAI, ver), C32(SAI, size), C32(SAI, nwnum), C32(SAI, mdcnum), C32(SAI, ronum),
           C32(SAI, nwoffset), C32(SAI, mdcoffset), C32(SAI, rooffset), C32(SAI, ipminum),
           C32(SAI, ipmioffset), C32(SAI, shtdwnctrl));
constexpr RecordSpec r_srvaddinfo = record("MOX_SRVADD_INFO", sizeof(SAI), f_srvaddinfo);

constexpr auto f_icinfo =
    fields(C32(MOX_IC_INFO, priority), C32(MOX_IC_INFO, communicate), C32(MOX_IC_INFO, devid));
constexpr RecordSpec r_icinfo = record("MOX_IC_INFO", sizeof(MOX_IC_INFO), f_icinfo);

// ---- groups and resources
// migflag travels in sender order.
constexpr auto f_grpinfo =
    fields(C32(MOX_GRP_INFO, failover), C32(MOX_GRP_INFO, forcestart), C32(MOX_GRP_INFO, start),
           C32(MOX_GRP_INFO, exclusive), C32(MOX_GRP_INFO, failback));
constexpr RecordSpec r_grpinfo = record("MOX_GRP_INFO", sizeof(MOX_GRP_INFO), f_grpinfo);

using RI = MOX_RSC_INFO;
constexpr auto f_rscinfo =
    fields(C32(RI, class_), C32(RI, paramnum), C32(RI, icon), C32(RI, actaction), C32(RI, actretry),
           C32(RI, actfo), C32(RI, deactaction), C32(RI, deactretry));
constexpr RecordSpec r_rscinfo = record("MOX_RSC_INFO", sizeof(RI), f_rscinfo);

constexpr auto f_fip = fields(C32(MOX_FIP_INFO, pingto));
constexpr RecordSpec r_fip = record("MOX_FIP_INFO", sizeof(MOX_FIP_INFO), f_fip);
constexpr auto f_disk =
    fields(C32(MOX_DISK_INFO, mntretry), C32(MOX_DISK_INFO, mntto), C32(MOX_DISK_INFO, umntretry),
           C32(MOX_DISK_INFO, umntto), C32(MOX_DISK_INFO, fsckto));
constexpr RecordSpec r_disk = record("MOX_DISK_INFO", sizeof(MOX_DISK_INFO), f_disk);
constexpr auto f_nas =
    fields(C32(MOX_NAS_INFO, mntretry), C32(MOX_NAS_INFO, mntto), C32(MOX_NAS_INFO, umntretry),
           C32(MOX_NAS_INFO, umntto), C32(MOX_NAS_INFO, pingto));
constexpr RecordSpec r_nas = record("MOX_NAS_INFO", sizeof(MOX_NAS_INFO), f_nas);
constexpr std::array<FieldSpec, 0> f_none{};
constexpr RecordSpec r_raw = record("MOX_RAW_INFO", sizeof(MOX_RAW_INFO), f_none);
constexpr auto f_vxdg = fields(C32(MOX_VXDG_INFO, clear), C32(MOX_VXDG_INFO, force));
constexpr RecordSpec r_vxdg = record("MOX_VXDG_INFO", sizeof(MOX_VXDG_INFO), f_vxdg);
constexpr auto f_vxvol = fields(C32(MOX_VXVOL_INFO, mntretry), C32(MOX_VXVOL_INFO, mntto),
                                C32(MOX_VXVOL_INFO, umntretry), C32(MOX_VXVOL_INFO, umntto),
                                C32(MOX_VXVOL_INFO, fsckto));
constexpr RecordSpec r_vxvol = record("MOX_VXVOL_INFO", sizeof(MOX_VXVOL_INFO), f_vxvol);
constexpr auto f_exec = fields(C32(MOX_EXEC_INFO, actsync), C32(MOX_EXEC_INFO, actto),
                               C32(MOX_EXEC_INFO, deactsync), C32(MOX_EXEC_INFO, deactto));
constexpr RecordSpec r_exec = record("MOX_EXEC_INFO", sizeof(MOX_EXEC_INFO), f_exec);
constexpr auto f_md =
    fields(C16(MOX_MD_INFO, port), C32(MOX_MD_INFO, mdcnum), C32(MOX_MD_INFO, mntretry),
           C32(MOX_MD_INFO, mntto), C32(MOX_MD_INFO, umntretry), C32(MOX_MD_INFO, umntto),
           C32(MOX_MD_INFO, fsckto));
constexpr RecordSpec r_md = record("MOX_MD_INFO", sizeof(MOX_MD_INFO), f_md);

constexpr std::array<TypeRecord, 8> rsc_types{{
    {"fip", &r_fip},
    {"disk", &r_disk},
    {"nas", &r_nas},
    {"raw", &r_raw},
    {"vxdg", &r_vxdg},
    {"vxvol", &r_vxvol},
    {"exec", &r_exec},
    {"md", &r_md},
}};

constexpr auto f_params =
    fields(C32(MOX_PARAMS, type), C32(MOX_PARAMS, size), C32(MOX_PARAMS, display));
constexpr RecordSpec r_params = record("MOX_PARAMS", sizeof(MOX_PARAMS), f_params);

// The property record's fixed part is the resource common part plus the title.
constexpr RecordSpec r_rscprop = record("MOX_RSC_PROP", sizeof(MOX_RSC_PROP), f_rscinfo);

using RC = MOX_RSC_COMMON;
constexpr auto f_rsccommon =
    fields(C32(RC, ver), C32(RC, size), C32(RC, actaction), C32(RC, actto), C32(RC, actretry),
           C32(RC, actinterval), C32(RC, actfo), C32(RC, deactaction), C32(RC, deactto),
           C32(RC, deactretry), C32(RC, deactinterval), C32(RC, icon), C32(RC, class_),
           C32(RC, paramnum), C32(RC, ctlcmd), C32(RC, actscriptflag), C32(RC, deactscriptflag));
constexpr RecordSpec r_rsccommon = record("MOX_RSC_COMMON", sizeof(RC), f_rsccommon);

constexpr auto f_value = fields(
    C32(MOX_VALUE, ver), C32(MOX_VALUE, size), C32(MOX_VALUE, type), C32(MOX_VALUE, display),
    C32(MOX_VALUE, offset), C32(MOX_VALUE, paramsize), C32(MOX_VALUE, num), C32(MOX_VALUE, srvsep));
constexpr RecordSpec r_value = record("MOX_VALUE", sizeof(MOX_VALUE), f_value);

// ---- monitors
using MI = MOX_MON_INFO;
constexpr auto f_moninfo = fields(
    C32(MI, paramnum), C32(MI, startmonwait), C32(MI, nice), C32(MI, timing), C32(MI, interval),
    C32(MI, timeout), C32(MI, reconfirmation), C32(MI, action), C32(MI, retry), C32(MI, threshold));
constexpr RecordSpec r_moninfo = record("MOX_MON_INFO", sizeof(MI), f_moninfo);

constexpr auto f_ipw = fields(C32(MOX_IPW_INFO, num));
constexpr RecordSpec r_ipw = record("MOX_IPW_INFO", sizeof(MOX_IPW_INFO), f_ipw);
constexpr auto f_diskw = fields(C32(MOX_DISKW_INFO, size));
constexpr RecordSpec r_diskw = record("MOX_DISKW_INFO", sizeof(MOX_DISKW_INFO), f_diskw);
constexpr auto f_raww = fields(C32(MOX_RAWW_INFO, size));
constexpr RecordSpec r_raww = record("MOX_RAWW_INFO", sizeof(MOX_RAWW_INFO), f_raww);
constexpr auto f_vxvolw = fields(C32(MOX_VXVOLW_INFO, size));
constexpr RecordSpec r_vxvolw = record("MOX_VXVOLW_INFO", sizeof(MOX_VXVOLW_INFO), f_vxvolw);
constexpr RecordSpec r_vxdw = record("MOX_VXDW_INFO", sizeof(MOX_VXDW_INFO), f_none);
constexpr auto f_pidw = fields(C32(MOX_PIDW_INFO, pid));
constexpr RecordSpec r_pidw = record("MOX_PIDW_INFO", sizeof(MOX_PIDW_INFO), f_pidw);
constexpr RecordSpec r_userw = record("MOX_USERW_INFO", sizeof(MOX_USERW_INFO), f_none);
constexpr RecordSpec r_mdw = record("MOX_MDW_INFO", sizeof(MOX_MDW_INFO), f_none);
constexpr RecordSpec r_mdnw = record("MOX_MDNW_INFO", sizeof(MOX_MDNW_INFO), f_none);
constexpr RecordSpec r_miiw = record("MOX_MIIW_INFO", sizeof(MOX_MIIW_INFO), f_none);
constexpr auto f_mtw = fields(C32(MOX_MTW_INFO, num));
constexpr RecordSpec r_mtw = record("MOX_MTW_INFO", sizeof(MOX_MTW_INFO), f_mtw);

constexpr std::array<TypeRecord, 11> mon_types{{
    {"ipw", &r_ipw},
    {"diskw", &r_diskw},
    {"raww", &r_raww},
    {"vxvolw", &r_vxvolw},
    {"vxdw", &r_vxdw},
    {"pidw", &r_pidw},
    {"userw", &r_userw},
    {"mdw", &r_mdw},
    {"mdnw", &r_mdnw},
    {"miiw", &r_miiw},
    {"mtw", &r_mtw},
}};

constexpr RecordSpec r_monprop = record("MOX_MON_PROP", sizeof(MOX_MON_PROP), f_moninfo);

// icon, class, getdumpflag and actmigflag travel in sender order.
using MC = MOX_MON_COMMON;
constexpr auto f_moncommon =
    fields(C32(MC, ver), C32(MC, size), C32(MC, timing), C32(MC, interval), C32(MC, timeout),
           C32(MC, reconfirmation), C32(MC, action), C32(MC, retry), C32(MC, threshold),
           C32(MC, startmonwait), C32(MC, nice), C32(MC, paramnum), C32(MC, ctlcmd),
           C32(MC, actscriptflag));
constexpr RecordSpec r_moncommon = record("MOX_MON_COMMON", sizeof(MC), f_moncommon);

using MCE = MOX_MON_COMMON_EX;
constexpr auto f_moncommon_ex = fields(
    C32(MCE, ver), C32(MCE, size), C32(MCE, timing), C32(MCE, interval), C32(MCE, timeout),
    C32(MCE, reconfirmation), C32(MCE, action), C32(MCE, retry), C32(MCE, threshold),
    C32(MCE, scrptthreshold), C32(MCE, startmonwait), C32(MCE, nice), C32(MCE, paramnum),
    C32(MCE, ctlcmd), C32(MCE, rstscriptflag), C32(MCE, foscriptflag), C32(MCE, actscriptflag),
    C32(MCE, simuflag), C32(MCE, tonoreconfirmationflag), C32(MCE, tonorecoveryflag));
constexpr RecordSpec r_moncommon_ex = record("MOX_MON_COMMON_EX", sizeof(MCE), f_moncommon_ex);

// ---- status
constexpr auto f_stat = fields(C32(MOX_SRV_STAT, stat));
constexpr RecordSpec r_stat = record("MOX_SRV_STAT", sizeof(MOX_SRV_STAT), f_stat);
constexpr auto f_stat_ex = fields(C32(MOX_SRV_STAT_EX, ver), C32(MOX_SRV_STAT_EX, size),
                                  C32(MOX_SRV_STAT_EX, stat), C32(MOX_SRV_STAT_EX, stat2));
constexpr RecordSpec r_stat_ex = record("MOX_SRV_STAT_EX", sizeof(MOX_SRV_STAT_EX), f_stat_ex);
constexpr auto f_allstat = fields(C32(MOX_ALLSRV_STAT, color));
constexpr RecordSpec r_allstat = record("MOX_ALLSRV_STAT", sizeof(MOX_ALLSRV_STAT), f_allstat);
constexpr auto f_allstat_ex = fields(C32(MOX_ALLSRV_STAT_EX, ver), C32(MOX_ALLSRV_STAT_EX, size),
                                     C32(MOX_ALLSRV_STAT_EX, color));
constexpr RecordSpec r_allstat_ex =
    record("MOX_ALLSRV_STAT_EX", sizeof(MOX_ALLSRV_STAT_EX), f_allstat_ex);
constexpr auto f_srvstat_color = fields(C32(MOX_GRPSRV_STAT, color));
constexpr RecordSpec r_srvstat_color =
    record("MOX_GRPSRV_STAT", sizeof(MOX_GRPSRV_STAT), f_srvstat_color);
// norecovery travels in sender order.
constexpr auto f_monsrvstat = fields(C32(MOX_MONSRV_STAT, color));
constexpr RecordSpec r_monsrvstat =
    record("MOX_MONSRV_STAT", sizeof(MOX_MONSRV_STAT), f_monsrvstat);
constexpr auto f_grprscstat = fields(C32(MOX_GRPRSC_STAT, grpstat));
constexpr RecordSpec r_grprscstat =
    record("MOX_GRPRSC_STAT", sizeof(MOX_GRPRSC_STAT), f_grprscstat);

// ---- network partition
constexpr auto f_npinfo =
    fields(C32(MOX_NP_INFO, ver), C32(MOX_NP_INFO, size), C32(MOX_NP_INFO, devid));
constexpr RecordSpec r_npinfo = record("MOX_NP_INFO", sizeof(MOX_NP_INFO), f_npinfo);
// The sixteen address lists travel in sender order.
constexpr auto f_nppinginfo =
    fields(C32(MOX_NP_PING_INFO, ver), C32(MOX_NP_PING_INFO, size), C32(MOX_NP_PING_INFO, timeout),
           C32(MOX_NP_PING_INFO, interval), C32(MOX_NP_PING_INFO, errornum),
           C32(MOX_NP_PING_INFO, ipaddrlistnum));
constexpr RecordSpec r_nppinginfo =
    record("MOX_NP_PING_INFO", sizeof(MOX_NP_PING_INFO), f_nppinginfo);
constexpr auto f_npstat =
    fields(C32(MOX_NP_STAT, ver), C32(MOX_NP_STAT, size), C32(MOX_NP_STAT, color));
constexpr RecordSpec r_npstat = record("MOX_NP_STAT", sizeof(MOX_NP_STAT), f_npstat);

// ---- events and membership
// reserved and reserve1 travel in sender order.
constexpr auto f_evtinfo = fields(C32(MOX_EVT_INFO, ver), C32(MOX_EVT_INFO, size),
                                  C32(MOX_EVT_INFO, event), C32(MOX_EVT_INFO, seqno));
constexpr RecordSpec r_evtinfo = record("MOX_EVT_INFO", sizeof(MOX_EVT_INFO), f_evtinfo);
constexpr auto f_ocwminfo = fields(C32(MOX_OCW_MINFO, svid), C32(MOX_OCW_MINFO, mid),
                                   C32(MOX_OCW_MINFO, pubsize), C32(MOX_OCW_MINFO, prisize));
constexpr RecordSpec r_ocwminfo = record("MOX_OCW_MINFO", sizeof(MOX_OCW_MINFO), f_ocwminfo);

// ---- converter pairs
constexpr std::array<Converter, 50> all_converters{{
    {"clsinfo", &r_clsinfo, nullptr, Tail::none, false, 0},
    {"clsaddinfo", &r_clsaddinfo, nullptr, Tail::none, false, 0},
    {"clsinfo_ex", &r_clsinfo_ex, nullptr, Tail::none, false, 0},
    {"clsaddinfo_ex", &r_clsaddinfo_ex, nullptr, Tail::none, false, 0},
    {"mdagentinfo", &r_mdagentinfo, nullptr, Tail::none, false, 0},
    {"mdagentaddinfo", &r_mdagentaddinfo, nullptr, Tail::none, false, 0},
    {"srvinfo", &r_srvinfo, &r_devinfo, Tail::entries, true, 0},
    {"srvinfo_ex", &r_srvinfo_ex, &r_devinfo, Tail::entries, true, 0},
    {"srvaddinfo", &r_srvaddinfo, nullptr, Tail::none, false, 0},
    {"grpinfo", &r_grpinfo, &r_int, Tail::entries, true, 0},
    {"rscinfo", &r_rscinfo, nullptr, Tail::rsc_type, true, 0},
    {"rscprop", &r_rscprop, &r_params, Tail::paramnum, true, offsetof(MOX_RSC_INFO, paramnum)},
    {"moninfo", &r_moninfo, nullptr, Tail::mon_type, true, 0},
    {"monprop", &r_monprop, &r_params, Tail::paramnum, true, offsetof(MOX_MON_INFO, paramnum)},
    {"icinfo", &r_icinfo, nullptr, Tail::none, false, 0},
    {"srvstat", nullptr, &r_stat, Tail::entries, true, 0},
    {"grpstat", nullptr, &r_stat, Tail::entries, true, 0},
    {"rscstat", nullptr, &r_stat, Tail::entries, true, 0},
    {"monstat", nullptr, &r_stat, Tail::entries, true, 0},
    {"srvstat_ex", nullptr, &r_stat_ex, Tail::entries, true, 0},
    {"allsrvstat", &r_allstat, &r_stat, Tail::entries, true, 0},
    {"allgrpstat", &r_allstat, &r_stat, Tail::entries, true, 0},
    {"allmonstat", &r_allstat, &r_stat, Tail::entries, true, 0},
    {"allsrvstat_ex", &r_allstat_ex, &r_stat_ex, Tail::entries, true, 0},
    {"grpsrvstat", &r_srvstat_color, &r_int, Tail::entries, true, 0},
    {"rscsrvstat", &r_srvstat_color, &r_int, Tail::entries, true, 0},
    {"monsrvstat", &r_monsrvstat, &r_int, Tail::entries, true, 0},
    {"icstat", &r_srvstat_color, &r_int, Tail::entries, true, 0},
    {"grprscstat", &r_grprscstat, &r_stat, Tail::entries, true, 0},
    {"waitstat", &r_int, nullptr, Tail::none, false, 0},
    {"monret", &r_int, nullptr, Tail::none, false, 0},
    {"npinfo", &r_npinfo, nullptr, Tail::none, false, 0},
    {"nppinginfo", &r_nppinginfo, nullptr, Tail::none, true, 0},
    {"npstat", &r_npstat, &r_int, Tail::entries, true, 0},
    {"clsstat", &r_clsstat, nullptr, Tail::none, false, 0},
    {"rsccommon", &r_rsccommon, &r_int, Tail::entries, true, 0},
    {"moncommon", &r_moncommon, &r_int, Tail::entries, true, 0},
    {"moncommon_ex", &r_moncommon_ex, &r_int, Tail::entries, true, 0},
    {"value", nullptr, &r_value, Tail::value_chain, true, 0},
    {"mgipinfo", &r_mgipinfo, nullptr, Tail::none, false, 0},
    {"evtinfo", &r_evtinfo, nullptr, Tail::none, false, 0},
    {"srvgrp_srv_enum", nullptr, &r_name, Tail::entries, true, 0},
    {"grp_srvgrp_enum", nullptr, &r_name, Tail::entries, true, 0},
    {"allgrp_failover", nullptr, &r_result, Tail::entries, true, 0},
    {"monsrvret", nullptr, &r_result, Tail::entries, true, 0},
    {"clsjrainfo", &r_clsjrainfo, nullptr, Tail::none, false, 0},
    {"timeinfo_srv", nullptr, &r_timeinfo, Tail::entries, true, 0},
    {"timeinfo_grp", nullptr, &r_timeinfo, Tail::entries, true, 0},
    {"timeinfo_mon", nullptr, &r_timeinfo, Tail::entries, true, 0},
    {"ocwminfo", &r_ocwminfo, nullptr, Tail::none, false, 0},
}};

}  // namespace

std::span<const Converter> converters() {
    return all_converters;
}

const Converter* find_converter(const char* name) {
    for (const Converter& c : all_converters)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

std::span<const TypeRecord> rsc_type_records() {
    return rsc_types;
}

std::span<const TypeRecord> mon_type_records() {
    return mon_types;
}

}  // namespace apiconv
