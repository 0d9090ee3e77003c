// mdadmn-probe OPERATION [ARG...]: calls one operation of the mirror administration library
// and prints "result=N code=0xC" after one "name=value" line per output, so that tests and
// people see what a program linking the library would get. With MDADMN_MODULE set in the
// environment the library is opened for that module number first (DmStart), and the
// interconnect connector with it, as the mirror commands do.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace {

using Args = std::vector<std::string>;

struct Operation {
    int arity;
    const char* usage;
    std::function<int(const Args&, int&)> call;  // returns the result, sets the code
};

int num(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 0));
}

void out(const char* name, long long value) {
    std::printf("%s=%lld\n", name, value);
}
void out(const char* name, const char* value) {
    std::printf("%s=%s\n", name, value ? value : "");
}

Operation holder(BOOL (*fn)(int*, int*)) {
    return {0, "", [=](const Args&, int& code) {
                int pid = -1, type = -1;
                const BOOL r = fn(&pid, &type);
                out("pid", pid);
                out("type", type);
                code = r ? MDADMN_OK : 0;
                return r;
            }};
}

std::map<std::string, Operation> operations() {
    std::map<std::string, Operation> ops;
    ops["JupGetNmpInfo"] = {1, "INDEX", [](const Args& a, int& code) {
                                PG_NMPINFO info{};
                                const BOOL r = JupGetNmpInfo(num(a[0]), &info, &code);
                                out("mdalias", info.mdalias);
                                out("mdname", info.mdname);
                                out("servername", info.nmp_sever_info.servername);
                                out("cppath", info.nmp_sever_info.cppath);
                                out("dppath", info.nmp_sever_info.dppath);
                                out("local_defined", info.local_defined);
                                return r;
                            }};
    ops["JupGetDevSize"] = {1, "PATH", [](const Args& a, int& code) {
                                MR_DEV_SIZE size = 0;
                                const BOOL r = JupGetDevSize(a[0].c_str(), &size, &code);
                                out("devsize", static_cast<long long>(size));
                                return r;
                            }};
    ops["chkNmpDevice"] = {
        1, "PATH", [](const Args& a, int& code) { return chkNmpDevice(a[0].c_str(), &code); }};
    ops["JupGetHostName"] = {0, "", [](const Args&, int& code) {
                                 char name[256] = {};
                                 const BOOL r = JupGetHostName(name, &code);
                                 out("hostname", name);
                                 return r;
                             }};
    ops["JupNmpLocalDefined"] = {1, "ALIAS", [](const Args& a, int& code) {
                                     int defined = -1;
                                     const BOOL r =
                                         JupNmpLocalDefined(a[0].c_str(), &defined, &code);
                                     out("defined", defined);
                                     return r;
                                 }};
    ops["JupIsProcessRun"] = holder(JupIsProcessRun);
    ops["DmIsProcessRun"] = holder(DmIsProcessRun);
    ops["JupGetAgentStatus"] = {0, "", [](const Args&, int& code) {
                                    int status = -1;
                                    const BOOL r = JupGetAgentStatus(&status, &code);
                                    out("status", status);
                                    return r;
                                }};
    ops["JupGetAgtPort"] = {0, "", [](const Args&, int& code) {
                                int port = 0;
                                LPAGENT_ENABLE_IP_LIST list = nullptr;
                                const BOOL r = JupGetAgtPort(&port, &list, &code);
                                out("port", port);
                                for (int i = 0; list != nullptr && i < list->ipCount; ++i) {
                                    const PG_IC_NET_INFO& e = list->pgNetInfo[i];
                                    char text[INET6_ADDRSTRLEN] = {};
                                    inet_ntop(e.ipversion == 6 ? AF_INET6 : AF_INET, e.ip_address,
                                              text, sizeof text);
                                    out("address", text);
                                }
                                std::free(list);
                                return r;
                            }};
    ops["DmWritePid"] = {1, "TYPE", [](const Args& a, int& code) {
                             const BOOL r = DmWritePid(num(a[0]));
                             code = r ? MDADMN_OK : 0;
                             return r;
                         }};
    ops["DmDeletePid"] = {0, "", [](const Args&, int& code) {
                              const BOOL r = DmDeletePid();
                              code = r ? MDADMN_OK : 0;
                              return r;
                          }};
    ops["JupRebootSystem"] = {1, "MESSAGE", [](const Args& a, int& code) {
                                  JupRebootSystem(a[0].c_str());
                                  code = MDADMN_OK;
                                  return TRUE;
                              }};
    ops["DmMirrorStatus"] = {1, "ALIAS", [](const Args& a, int& code) {
                                 DM_MIRROR_STATUSINFO st{};
                                 const BOOL r = DmMirrorStatus(a[0].c_str(), &st, &code);
                                 out("mirrorstatus", st.mirrorstatus);
                                 for (const char* side : {"local", "remote"}) {
                                     const PG_MIRROR_STATUSINFO& m =
                                         st.pgMirrorStatus[side[0] == 'l' ? 0 : 1];
                                     const std::string p = side;
                                     out((p + ".server").c_str(), m.serverName);
                                     out((p + ".color").c_str(), m.color);
                                     out((p + ".driver").c_str(), m.driverStatus);
                                     out((p + ".active").c_str(), m.activeStatus);
                                 }
                                 return r;
                             }};
    ops["DmMirrorActiveStatus"] = {1, "ALIAS", [](const Args& a, int& code) {
                                       DM_NMP_ACTIVESTATUS st{};
                                       const BOOL r =
                                           DmMirrorActiveStatus(a[0].c_str(), &st, &code);
                                       out("local", st.nmpActiveStatus[0].status);
                                       out("remote", st.nmpActiveStatus[1].status);
                                       return r;
                                   }};
    ops["JupGetNMPSyncFlag"] = {1, "INDEX", [](const Args& a, int& code) {
                                    int flag = -1;
                                    const BOOL r = JupGetNMPSyncFlag(num(a[0]), &flag, &code);
                                    out("syncflag", flag);
                                    return r;
                                }};
    ops["DmGetNetInfo"] = {1, "ALIAS", [](const Args& a, int& code) {
                               DM_NETINFO_BOTH_SERVERS* info = nullptr;
                               const BOOL r = DmGetNetInfo(a[0].c_str(), &info, &code);
                               if (info != nullptr) {
                                   out("netcount", info->netcount);
                                   for (int i = 0; i < info->netcount; ++i)
                                       out(("status" + std::to_string(i)).c_str(),
                                           info->netinfo[i].status);
                               }
                               std::free(info);
                               return r;
                           }};
    ops["DmGetServerNames"] = {0, "", [](const Args&, int& code) {
                                   DM_SERVER_LIST* list = nullptr;
                                   const BOOL r = DmGetServerNames(&list, &code);
                                   for (int i = 0; list != nullptr && i < list->srvCount; ++i)
                                       out("server", list->srvList[i]);
                                   std::free(list);
                                   return r;
                               }};
    ops["DmGetNmpList"] = {1, "SELECTOR", [](const Args& a, int& code) {
                               DM_NMPLIST_BOTH_SERVERS* list = nullptr;
                               const BOOL r = DmGetNmpList(num(a[0]), &list, &code);
                               for (int i = 0; list != nullptr && i < list->nmpcount; ++i)
                                   out("mirror", list->nmplist[i].mdalias);
                               std::free(list);
                               return r;
                           }};
    ops["JupCheckFsCopy"] = {1, "ALIAS", [](const Args& a, int& code) {
                                 int fscopy = -1;
                                 const BOOL r = JupCheckFsCopy(a[0].c_str(), &fscopy, &code);
                                 out("fscopy", fscopy);
                                 return r;
                             }};
    ops["ForceRecovery"] = {1, "INDEX", [](const Args& a, int& code) {
                                PG_NMPINFO info{};
                                if (!JupGetNmpInfo(num(a[0]), &info, &code)) return FALSE;
                                const BOOL r = ForceRecovery(&info);
                                code = r ? MDADMN_OK : 0;
                                return r;
                            }};
    ops["DmActiveMirror"] = {3, "OPTION SERVER ALIAS", [](const Args& a, int& code) {
                                 return DmActiveMirror(num(a[0]), a[1].c_str(), a[2].c_str(),
                                                       &code);
                             }};
    // The recovery record's status alone, as a recovery in another process would set it.
    ops["TarvosSetShmRecoveryInfo"] = {2, "INDEX STATUS", [](const Args& a, int& code) {
                                           PG_SHM_RECOVERY_INFO rec{};
                                           rec.recovery_status = num(a[1]);
                                           return TarvosSetShmRecoveryInfo(num(a[0]), 0x01, &rec,
                                                                           &code);
                                       }};
    auto sync_flag = [](BOOL (*fn)(int, const char*, int, PG_SERVERS_NAMES*, int*)) {
        return Operation{3, "BIT ALIAS FLAG", [=](const Args& a, int& code) {
                             PG_SERVERS_NAMES names{};
                             const BOOL r = fn(num(a[0]), a[1].c_str(), num(a[2]), &names, &code);
                             out("local", names.svname[0]);
                             out("remote", names.svname[1]);
                             return r;
                         }};
    };
    ops["DmSetNMPSyncFlag"] = sync_flag(DmSetNMPSyncFlag);
    ops["DmSetNMPSyncFlagWithLock"] = sync_flag(DmSetNMPSyncFlagWithLock);
    ops["DmSetNmpCompressFlag"] = {3, "INDEX FLAG TYPE", [](const Args& a, int& code) {
                                       return DmSetNmpCompressFlag(num(a[0]), num(a[1]), num(a[2]),
                                                                   &code);
                                   }};
    ops["DmGetNmpCompressFlag"] = {1, "INDEX", [](const Args& a, int& code) {
                                       int flag = 0, type = 0;
                                       const BOOL r =
                                           DmGetNmpCompressFlag(num(a[0]), &flag, &type, &code);
                                       out("flag", flag);
                                       out("type", type);
                                       return r;
                                   }};
    ops["DmNmpCompress"] = {2, "INDEX ACTION", [](const Args& a, int& code) {
                                return DmNmpCompress(num(a[0]), num(a[1]), &code);
                            }};
    ops["JupGetBlkSize"] = {1, "INDEX", [](const Args& a, int& code) {
                                int size = 0;
                                const BOOL r = JupGetBlkSize(num(a[0]), &size, &code);
                                out("blksize", size);
                                return r;
                            }};
    ops["JupSetBlkSize"] = {2, "INDEX SIZE", [](const Args& a, int& code) {
                                return JupSetBlkSize(num(a[0]), num(a[1]), &code);
                            }};
    ops["JupGetRemoteDiffNum"] = {1, "INDEX", [](const Args& a, int& code) {
                                      int n = -1;
                                      const BOOL r = JupGetRemoteDiffNum(num(a[0]), &n, &code);
                                      out("diffnum", n);
                                      return r;
                                  }};
    ops["JupCheckMdcPriority"] = {2, "ALIAS PRIORITY", [](const Args& a, int& code) {
                                      return JupCheckMdcPriority(a[0].c_str(), num(a[1]), &code);
                                  }};
    ops["JupGetBothServerNmpSize"] = {
        1, "INDEX", [](const Args& a, int& code) {
            DM_NMP_SIZE sizes{};
            const int r = JupGetBothServerNmpSize(num(a[0]), &sizes, &code);
            out("local", static_cast<long long>(sizes.nmpSize[0].nmpSize));
            out("remote", static_cast<long long>(sizes.nmpSize[1].nmpSize));
            return r;
        }};
    ops["JupSyncBothServerNmpSize"] = {2, "INDEX SIZE", [](const Args& a, int& code) {
                                           return JupSyncBothServerNmpSize(
                                               num(a[0]), std::strtoull(a[1].c_str(), nullptr, 0),
                                               &code);
                                       }};
    ops["JupOpenComPort"] = {1, "INDEX", [](const Args& a, int& code) {
                                 PG_NMPINFO info{};
                                 if (!JupGetNmpInfo(num(a[0]), &info, &code)) return FALSE;
                                 const BOOL r = JupOpenComPort(num(a[0]), &info);
                                 code = r ? MDADMN_OK : 0;
                                 return r;
                             }};
    ops["createTempFile"] = {1, "DEVICE", [](const Args& a, int& code) {
                                 char name[MDADMN_TEMP_FILE_SIZE] = {};
                                 createTempFile(name, a[0].c_str());
                                 out("file", name);
                                 code = MDADMN_OK;
                                 return TRUE;
                             }};
    ops["DiskHbGetSrvStatByIndex"] = {2, "INDEX SERVER", [](const Args& a, int& code) {
                                          int status = -1;
                                          const BOOL r = DiskHbGetSrvStatByIndex(
                                              num(a[0]), a[1].c_str(), &status, &code);
                                          out("status", status);
                                          return r;
                                      }};
    ops["DiskHbSetSrvStatByIndex"] = {2, "INDEX STATUS", [](const Args& a, int& code) {
                                          return DiskHbSetSrvStatByIndex(num(a[0]), num(a[1]),
                                                                         &code);
                                      }};
    ops["DiskHbGetSvgStatByIndex"] = {
        2, "INDEX GROUP", [](const Args& a, int& code) {
            PG_HD_SVG_STATUS* svg = nullptr;
            if (!HdGetSvgInfo(num(a[0]), num(a[1]), &svg, &code)) return FALSE;
            const BOOL r = DiskHbGetSvgStatByIndex(num(a[0]), svg, &code);
            out("group", svg->svgName);
            for (int i = 0; i < svg->srvNum; ++i)
                out(svg->srvStatList[i].srvName, svg->srvStatList[i].status);
            std::free(svg);
            return r;
        }};
    ops["TarvosGetShmRatio"] = {0, "", [](const Args&, int& code) {
                                    int ratio = -1;
                                    const BOOL r = TarvosGetShmRatio(&ratio, &code);
                                    out("ratio", ratio);
                                    return r;
                                }};
    ops["TarvosGetShmCurSrvName"] = {2, "INDEX GROUP", [](const Args& a, int& code) {
                                         char name[256] = {};
                                         const BOOL r = TarvosGetShmCurSrvName(num(a[0]), num(a[1]),
                                                                               name, &code);
                                         out("name", name);
                                         return r;
                                     }};
    // The flag a current-server hand-over holds while it runs (1), as the agent sets it.
    ops["TarvosSetShmCurChangingFlag"] = {2, "INDEX FLAG", [](const Args& a, int& code) {
                                              return TarvosSetShmCurChangingFlag(num(a[0]),
                                                                                 num(a[1]), &code);
                                          }};
    ops["HdFindCurSrvInOtherSvG"] = {2, "INDEX GROUP", [](const Args& a, int& code) {
                                         char name[256] = {};
                                         const BOOL r = HdFindCurSrvInOtherSvG(num(a[0]), num(a[1]),
                                                                               name, &code);
                                         out("name", name);
                                         return r;
                                     }};
    ops["HdIsMySrvCurSrv"] = {
        1, "INDEX", [](const Args& a, int& code) { return HdIsMySrvCurSrv(num(a[0]), &code); }};
    ops["HdChangeToCurSrv"] = {2, "INDEX CHANGINGFLAG", [](const Args& a, int& code) {
                                   return HdChangeToCurSrv(num(a[0]), num(a[1]), &code);
                               }};
    ops["HdChangeToReserveSrv"] = {2, "INDEX SUCCESSOR", [](const Args& a, int& code) {
                                       return HdChangeToReserveSrv(num(a[0]), a[1].c_str(), &code);
                                   }};
    ops["DmSetLocalToCurSrv"] = {1, "ALIAS", [](const Args& a, int& code) {
                                     return DmSetLocalToCurSrv(a[0].c_str(), &code);
                                 }};
    ops["JupCommGetSingleSrvDetail"] = {
        2, "INDEX SERVER", [](const Args& a, int& code) {
            int flag = -1;
            PG_SINGLE_SERVER_NMP_INFO d{};
            const BOOL r = JupCommGetSingleSrvDetail(num(a[0]), a[1].c_str(), &flag, &d);
            out("flag", flag);
            out("init", d.cpInfo.isInit);
            out("nmpsize", static_cast<long long>(d.nmp_detail_info.nmp_size));
            out("devsize", static_cast<long long>(d.nmp_detail_info.devices_size));
            code = r ? MDADMN_OK : 0;
            return r;
        }};
    ops["JupGetHdCurDetail"] = {
        3, "ALIAS LOCAL REMOTE", [](const Args& a, int& code) {
            PG_BOTH_CURRENT_GRP_INFO d{};
            std::snprintf(d.current_grp_info[0].curservername, 256, "%s", a[1].c_str());
            std::snprintf(d.current_grp_info[1].curservername, 256, "%s", a[2].c_str());
            const BOOL r = JupGetHdCurDetail(a[0].c_str(), &d, &code);
            for (int g = 0; g < 2; ++g) {
                const std::string p = g == 0 ? "local." : "remote.";
                const PG_CURRENT_GRP_INFO& c = d.current_grp_info[g];
                out((p + "group").c_str(), c.grpname);
                out((p + "servers").c_str(), c.servercount);
                out((p + "nmpsize").c_str(), static_cast<long long>(c.nmp_size));
                out((p + "active").c_str(), c.activestatus);
            }
            return r;
        }};
    ops["JupStart"] = {1, "ID",
                       [](const Args& a, int& code) { return JupStart(num(a[0]), &code); }};
    ops["JupTerminate"] = {1, "ID",
                           [](const Args& a, int& code) { return JupTerminate(num(a[0]), &code); }};
    // ---- recovery
    ops["JupRecoveryCreateMirror"] = {
        2, "INDEX BUILDFLAG", [](const Args& a, int& code) {
            PG_NMPINFO info{};
            MIRROR_STATUS ms{};
            if (!JupGetNmpInfo(num(a[0]), &info, &code)) return 0;
            if (const int rc = JupCommGetMirrorStatus(num(a[0]), &info, &ms); rc != 0) {
                code = rc;
                return 0;
            }
            return JupRecoveryCreateMirror(num(a[0]), &info, ms, num(a[1]), &code);
        }};
    ops["JupSetRecoveryShm"] = {
        1, "INDEX", [](const Args& a, int& code) { return JupSetRecoveryShm(num(a[0]), &code); }};
    ops["recovery-record"] = {1, "INDEX", [](const Args& a, int& code) {
                                  PG_SHM_RECOVERY_INFO r{};
                                  const BOOL ok =
                                      TarvosGetShmRecoveryInfoNoProcCheck(num(a[0]), &r, &code);
                                  out("status", r.recovery_status);
                                  out("cancel", r.cancle_status);
                                  out("total", r.recovery_total);
                                  out("current", r.recovery_current);
                                  out("iteration", r.current_iteration);
                                  out("limit", r.total_iteration);
                                  return ok;
                              }};
    ops["DmViewMirror"] = {1, "ALIAS", [](const Args& a, int& code) {
                               DM_RECOVERY_INFO v{};
                               v.percent = -7;  // left alone unless the view sets it
                               const BOOL r = DmViewMirror(a[0].c_str(), &v, &code);
                               out("status", v.status);
                               out("source", v.sourceServer);
                               out("dest", v.destServer);
                               out("percent", v.percent);
                               out("iteration", v.current_iteration);
                               out("limit", v.total_iteration);
                               return r;
                           }};
    ops["DmCancleBuildMirror"] = {1, "ALIAS", [](const Args& a, int& code) {
                                      return DmCancleBuildMirror(a[0].c_str(), &code);
                                  }};
    ops["DmRecoveryWait"] = {2, "ALIAS TIMEOUT", [](const Args& a, int& code) {
                                 return DmRecoveryWait(a[0].c_str(), a[1].c_str(), nullptr, &code);
                             }};
    ops["DmRecoveryWaitCancel"] = {2, "ALIAS TIMEOUT", [](const Args& a, int& code) {
                                       return DmRecoveryWait(a[0].c_str(), a[1].c_str(), "-rcancel",
                                                             &code);
                                   }};
    ops["DmBuildMirror"] = {
        1, "ALIAS", [](const Args& a, int& code) { return DmBuildMirror(a[0].c_str(), 0, &code); }};
    ops["DmForceBuildMirror"] = {3, "SOURCE ALIAS BUILDFLAG", [](const Args& a, int& code) {
                                     return DmForceBuildMirror(a[0].c_str(), a[1].c_str(),
                                                               num(a[2]), 1, &code);
                                 }};
    ops["DmSingleForceBuildMirror"] = {1, "ALIAS", [](const Args& a, int& code) {
                                           return DmSingleForceBuildMirror(a[0].c_str(), 0, TRUE,
                                                                           &code);
                                       }};
    ops["DmGetDiffPercentAnyMode"] = {2, "ALIAS ACTION", [](const Args& a, int& code) {
                                          DM_MIRROR_DIFF_PERCENT d{};
                                          const BOOL r = DmGetDiffPercentAnyMode(a[0].c_str(), &d,
                                                                                 num(a[1]), &code);
                                          out("local", d.pgNmpDiffPercent[0].diffpercent);
                                          out("remote", d.pgNmpDiffPercent[1].diffpercent);
                                          out("local.fs", d.pgNmpDiffPercent[0].fspercent);
                                          out("remote.fs", d.pgNmpDiffPercent[1].fspercent);
                                          out("total", d.diffpercent);
                                          return r;
                                      }};
    // The bitmap percentages alone, over the mirror's status as both agents give it.
    ops["DmGetDiffpercent"] = {2, "ALIAS INDEX", [](const Args& a, int& code) {
                                   PG_NMPINFO info{};
                                   MIRROR_STATUS ms{};
                                   if (!JupGetNmpInfo(num(a[1]), &info, &code)) return FALSE;
                                   if ((code = JupCommGetMirrorStatus(num(a[1]), &info, &ms)) != 0)
                                       return FALSE;
                                   DM_MIRROR_DIFF_PERCENT d{};
                                   const BOOL r = DmGetDiffpercent(a[0].c_str(), ms, &d, &code);
                                   out("local", d.pgNmpDiffPercent[0].diffpercent);
                                   out("remote", d.pgNmpDiffPercent[1].diffpercent);
                                   out("total", d.diffpercent);
                                   return r;
                               }};
    ops["bitmap-bits"] = {1, "INDEX", [](const Args& a, int& code) {
                              char path[16] = {};
                              int bits = 0;
                              const BOOL r = TarvosGetShmNmpPath(0, num(a[0]), path, &code) &&
                                             TarvosBitMapMaxNum(path, &bits, &code);
                              out("bits", bits);
                              return r;
                          }};
    ops["DmGetDiffNum"] = {1, "INDEX", [](const Args& a, int& code) {
                               int n = 0;
                               const BOOL r = DmGetDiffNum(num(a[0]), &n, &code);
                               out("diffnum", n);
                               return r;
                           }};
    ops["NmpPerfStart"] = {2, "all|ALIAS CALLER", [](const Args& a, int& code) {
                               return NmpPerfStart(a[0].c_str(), a[1].c_str(), &code);
                           }};
    ops["NmpPerfTerminate"] = {0, "",
                               [](const Args&, int& code) { return NmpPerfTerminate(&code); }};
    ops["NmpPerfRestartCheck"] = {0, "", [](const Args&, int& code) {
                                      int pid = 0;
                                      const int r = NmpPerfRestartCheck(&pid, &code);
                                      out("pid", pid);
                                      return r;
                                  }};
    ops["NmpPerfCreateList"] = {1, "ALIAS", [](const Args& a, int& code) {
                                    NMP_PERF_INFO one{};
                                    const BOOL r = NmpPerfCreateList(a[0].c_str(), &one, &code);
                                    out("nmppath", one.nmppath);
                                    out("cppath", one.cppath);
                                    return r;
                                }};
    ops["CheckIsolateCondition"] = {1, "ALIAS", [](const Args& a, int& code) {
                                        return CheckIsolateCondition(a[0].c_str(), &code);
                                    }};
    ops["DmIsolateMirror"] = {
        1, "ALIAS", [](const Args& a, int& code) { return DmIsolateMirror(a[0].c_str(), &code); }};
    ops["DmNmpMdcSwitchWithLock"] = {2, "ALIAS PRIORITY", [](const Args& a, int& code) {
                                         int priority = num(a[1]);
                                         const BOOL r =
                                             DmNmpMdcSwitchWithLock(a[0].c_str(), &priority, &code);
                                         out("priority", priority);
                                         return r;
                                     }};
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    const auto ops = operations();
    const auto it = argc >= 2 ? ops.find(argv[1]) : ops.end();
    if (it == ops.end() || argc - 2 != it->second.arity) {
        std::fprintf(stderr, "usage: mdadmn-probe OPERATION [ARG...]; operations:\n");
        for (const auto& [name, op] : ops)
            std::fprintf(stderr, "  %s %s\n", name.c_str(), op.usage);
        return 2;
    }
    int code = 0;
    // As a mirror command: the library, then the interconnect connector for agent calls.
    const char* module = std::getenv("MDADMN_MODULE");
    const bool connector = module != nullptr && DmStart(num(module), &code) && ic_api_init() == 0;
    const Args args(argv + 2, argv + argc);
    code = 0;
    const int result = it->second.call(args, code);
    std::printf("result=%d code=0x%x\n", result, static_cast<unsigned>(code));
    std::fflush(stdout);
    if (connector) ic_api_term();
    DmStop(&code);
    return 0;
}
