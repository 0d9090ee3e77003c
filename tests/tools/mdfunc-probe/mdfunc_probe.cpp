// mdfunc-probe OPERATION [ARG...]: calls one operation of the mirror function library and
// prints "result=N code=0xC" followed by one "name=value" line per output, so that tests
// and people can see what a program linking the library would get. With MDFUNC_MODULE set
// in the environment the library's log is opened for that module number first.
#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mdfunc.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"
#include "mdfunc_status.h"

namespace {

using Args = std::vector<std::string>;

// One entry of the table that `main` looks up by operation name. The callables index their
// arguments without checking, because `main` compares the argument count with `arity` before the
// call. An entry that reads `a[1]` therefore needs an arity of at least 2.
struct Operation {
    int arity;
    const char* usage;
    // `main` sets the code to 0 before the call, so an operation that leaves it alone is reported
    // with `code=0x0`, whatever its result.
    std::function<int(const Args&, int&)> call;  // returns the result, sets the code
};

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. Text without leading
// digits gives 0 and whatever follows the digits is ignored, so a mistyped number reaches the
// library as a value and not as an error.
int num(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 0));
}

// The integer overload: `int` and `uint32_t` outputs widen to `long long` here, so one format
// serves them all and signed values keep their sign.
void out(const char* name, long long value) {
    std::printf("%s=%lld\n", name, value);
}
// A null text prints as an empty value, so an operation whose call left its pointer null still
// writes its `name=` line.
void out(const char* name, const char* value) {
    std::printf("%s=%s\n", name, value ? value : "");
}

// A reader of one integer without other arguments.
Operation int_reader(BOOL (*fn)(int*, int*), const char* name) {
    // The lambda copies the function pointer and the name pointer, as it runs long after this
    // function has returned. The name must therefore outlive the table, which the string literals
    // passed in `operations` do.
    return {0, "", [=](const Args&, int& code) {
                int value = 0;
                const BOOL r = fn(&value, &code);
                // Printed whatever the result was: a call that fails without writing the value
                // shows as 0, and only the result line tells that from a real 0.
                out(name, value);
                return r;
            }};
}

// A reader of one integer of a mirror.
Operation alias_int(BOOL (*fn)(const char*, int*, int*), const char* name) {
    // Same shape as `int_reader`, with the mirror's alias as the first argument. `a[0]` exists
    // because the arity here is 1.
    return {1, "ALIAS", [=](const Args& a, int& code) {
                int value = 0;
                const BOOL r = fn(a[0].c_str(), &value, &code);
                out(name, value);
                return r;
            }};
}

// Readers that fill a record followed by its texts: asks for the size first.
template <class Rec, class Fn>
int sized(Fn fn, int& code, Rec*& rec, std::vector<unsigned char>& buffer) {
    // The first call passes no record and a size of 0, and is expected to fail with
    // `MDFUNC_ERR_SIZE` after storing the needed size. Any other outcome, success included, ends
    // the function with FALSE while `rec` is still null, so callers must test the result before
    // they touch the record.
    uint32_t size = 0;
    if (fn(nullptr, &size, &code) || code != MDFUNC_ERR_SIZE) return FALSE;
    // Written between the two calls, so the line appears even when the second one fails.
    out("size", size);
    // The buffer belongs to the caller, which keeps the record alive after this function returns.
    // It has to get its full size before `rec` is pointed into it, since a later resize could move
    // the bytes.
    buffer.assign(size, 0);
    rec = reinterpret_cast<Rec*>(buffer.data());
    // The code still holds `MDFUNC_ERR_SIZE` from the first call when this one starts, so what is
    // reported on success is whatever the second call leaves there.
    return fn(rec, &size, &code);
}

// Builds the table that maps each operation name to its arity, usage text and callable. Filling it
// only stores lambdas and function pointers. No library call runs until `main` invokes the chosen
// entry, so a usage error has no effect on the system. Output names may repeat between entries,
// such as `timeout`, because one run performs a single operation.
std::map<std::string, Operation> operations() {
    std::map<std::string, Operation> ops;
    // The text comes back through a pointer that this side releases with `free`, so it has to be
    // printed first. The pointer starts null, which `free` accepts, and so the failure path needs
    // no branch of its own.
    ops["TarvosGetModuleType"] = {1, "MODULE", [](const Args& a, int& code) {
                                      char* type = nullptr;
                                      const BOOL r = TarvosGetModuleType(num(a[0]), &type, &code);
                                      out("type", type);
                                      free(type);
                                      return r;
                                  }};
    // `sized` expects a function of record, size and code, so the inner lambda supplies the module
    // number. It captures by reference, which is enough because it is used only while `sized`
    // runs.
    ops["TarvosGetLogConf"] = {1, "MODULE", [](const Args& a, int& code) {
                                   PG_LOG_CONF* rec = nullptr;
                                   std::vector<unsigned char> buf;
                                   const BOOL r = sized<PG_LOG_CONF>(
                                       [&](PG_LOG_CONF* p, uint32_t* s, int* c) {
                                           return TarvosGetLogConf(num(a[0]), p, s, c);
                                       },
                                       code, rec, buf);
                                   // `rec` may still be null when the result is FALSE, hence the
                                   // test around every use of it.
                                   if (r) {
                                       out("level", rec->level);
                                       // The second `size=` line of this operation: the first,
                                       // from `sized`, is the byte count of the whole buffer, and
                                       // this one is the record's own field. A test that reads the
                                       // output by name has to tell them apart by order.
                                       out("size", rec->size);
                                       out("logpath", rec->logpath);
                                   }
                                   return r;
                               }};
    // The library function already has the parameters `sized` calls with, so it is passed directly
    // without a wrapping lambda.
    ops["TarvosGetDriverConf"] = {0, "", [](const Args&, int& code) {
                                      PG_DRIVER_CONF* c = nullptr;
                                      std::vector<unsigned char> buf;
                                      const BOOL r =
                                          sized<PG_DRIVER_CONF>(TarvosGetDriverConf, code, c, buf);
                                      // On failure the record may not exist, so the output ends
                                      // here with at most the `size=` line.
                                      if (!r) return r;
                                      out("driverpath", c->driverpath);
                                      // Several output names below differ from the field they
                                      // show: `bpchkinterval` is the remote bitmap write timeout,
                                      // and `cpaction` and `dpaction` are the two variants of the
                                      // disk error action. Tests match on the printed names, so
                                      // renaming one changes what they see.
                                      out("bpchkinterval", c->mirkern_remote_bitmap_write_timeout);
                                      out("maxcache", c->mirkern_max_cache_number);
                                      out("major", c->driver_major);
                                      out("reqmax", c->request_max);
                                      out("reqmin", c->request_min);
                                      out("reqvalue", c->request_value);
                                      out("diskerror", c->disk_error_action);
                                      out("cpaction", c->disk_error_action_cp);
                                      out("dpaction", c->disk_error_action_dp);
                                      return r;
                                  }};
    ops["TarvosGetAgentConf"] = {0, "", [](const Args&, int& code) {
                                     // Zeroed first because the fields are printed without looking
                                     // at the result; members the call does not write show as 0
                                     // and not as stack contents.
                                     PG_AGENT_CONF a{};
                                     const BOOL r = TarvosGetAgentConf(&a, &code);
                                     out("servertimeout", a.serverTimeout);
                                     out("reqdealtime", a.reqDealTime);
                                     out("ratiointerval", a.ratioInterval);
                                     return r;
                                 }};
    // Each of these entries takes no argument and prints one line under the name given here. A
    // getter fits only if its signature is exactly two `int` pointers, value first and code
    // second.
    ops["TarvosGetAutoRecoveryConf"] = int_reader(TarvosGetAutoRecoveryConf, "autorecovery");
    ops["TarvosGetClientTimeout"] = int_reader(TarvosGetClientTimeout, "timeout");
    ops["TarvosGetConfIterationTimes"] = int_reader(TarvosGetConfIterationTimes, "iterations");
    ops["TarvosGetDiffRvy"] = int_reader(TarvosGetDiffRvy, "diffrecovery");
    ops["TarvosGetAgentStartTimeOutConf"] = int_reader(TarvosGetAgentStartTimeOutConf, "timeout");
    ops["TarvosGetRecoveryDiffOption"] = int_reader(TarvosGetRecoveryDiffOption, "diffoption");
    ops["TarvosGetPingTimeout"] = int_reader(TarvosGetPingTimeout, "timeout");
    ops["TarvosGetCurrentConfirmRetry"] = int_reader(TarvosGetCurrentConfirmRetry, "times");
    ops["TarvosGetProcTimeout"] = int_reader(TarvosGetProcTimeout, "timeout");
    ops["TarvosGetConfMaxtransize"] = int_reader(TarvosGetConfMaxtransize, "maxtransize");
    ops["TarvosGetMoutLock"] = int_reader(TarvosGetMoutLock, "lock");
    ops["TarvosGetNmpCnt"] = int_reader(TarvosGetNmpCnt, "count");
    ops["TarvosGetConfHdNmpCnt"] = int_reader(TarvosGetConfHdNmpCnt, "count");
    ops["TarvosGetUlvaneConf"] = {0, "", [](const Args&, int& code) {
                                      int both = 0, standby = 0;
                                      const BOOL r = TarvosGetUlvaneConf(&both, &standby, &code);
                                      out("bothdown", both);
                                      out("standby", standby);
                                      return r;
                                  }};
    // The library takes maximum, minimum and value in that order, and the output lines follow it.
    // All three are plain `int` pointers, so swapping two would still compile and only mislabel
    // the output.
    ops["TarvosGetReqCountFromFile"] = {0, "", [](const Args&, int& code) {
                                            int mx = 0, mn = 0, v = 0;
                                            const BOOL r =
                                                TarvosGetReqCountFromFile(&mx, &mn, &v, &code);
                                            out("max", mx);
                                            out("min", mn);
                                            out("count", v);
                                            return r;
                                        }};
    ops["TarvosGetHdDiskHBConf"] = {0, "", [](const Args&, int& code) {
                                        PG_HD_CONFIG hb{};
                                        const BOOL r = TarvosGetHdDiskHBConf(&hb, &code);
                                        out("wait", hb.wait);
                                        out("timeout", hb.timeout);
                                        out("interval", hb.interval);
                                        return r;
                                    }};
    ops["TarvosGetConfPerfInfo"] = {0, "", [](const Args&, int& code) {
                                        NMP_PERF_CONF p{};
                                        const BOOL r = TarvosGetConfPerfInfo(&p, &code);
                                        out("enable", p.enable);
                                        out("path", p.path);
                                        out("collectinterval", p.collect_interval);
                                        return r;
                                    }};
    // Ownership is as in `TarvosGetModuleType`: print the returned text, then free it.
    ops["TarvosGetMOXInstallPath"] = {0, "", [](const Args&, int& code) {
                                          char* path = nullptr;
                                          const BOOL r = TarvosGetMOXInstallPath(&path, &code);
                                          out("path", path);
                                          free(path);
                                          return r;
                                      }};
    ops["TarvosGetNMPAliasFromMDW"] = {1, "MONITOR", [](const Args& a, int& code) {
                                           char* alias = nullptr;
                                           const BOOL r = TarvosGetNMPAliasFromMDW(a[0].c_str(),
                                                                                   &alias, &code);
                                           out("alias", alias);
                                           free(alias);
                                           return r;
                                       }};
    // The alias counterpart of the `int_reader` entries: one argument, one output line, and a
    // getter that takes the alias before the two `int` pointers.
    ops["TarvosGetMkfsConf"] = alias_int(TarvosGetMkfsConf, "mkfs");
    ops["TarvosGetFirstRecoveryConf"] = alias_int(TarvosGetFirstRecoveryConf, "fullcopy");
    ops["TarvosGetConfNMPSyncFlag"] = alias_int(TarvosGetConfNMPSyncFlag, "sync");
    ops["TarvosGetConfNMPSyncModeFlag"] = alias_int(TarvosGetConfNMPSyncModeFlag, "syncmode");
    ops["TarvosGetConfNmpFscopyFlag"] = alias_int(TarvosGetConfNmpFscopyFlag, "fscopy");
    ops["TarvosGetRegFsckInterval"] = alias_int(TarvosGetRegFsckInterval, "interval");
    ops["TarvosSetRegFsckInterval"] = {2, "ALIAS INTERVAL", [](const Args& a, int& code) {
                                           // The setter wants a pointer, so the parsed number
                                           // needs a variable of its own. It is not printed
                                           // afterwards; reading the interval back takes a second
                                           // run with `TarvosGetRegFsckInterval`.
                                           int interval = num(a[1]);
                                           return TarvosSetRegFsckInterval(a[0].c_str(), &interval,
                                                                           &code);
                                       }};
    ops["TarvosGetDriverNmpConf"] = {1, "ALIAS", [](const Args& a, int& code) {
                                         PG_DRIVER_NMP_CONF c{};
                                         const BOOL r =
                                             TarvosGetDriverNmpConf(a[0].c_str(), &c, &code);
                                         // Unlike the readers that print zeros on failure, this
                                         // one prints no output lines at all, so a test can expect
                                         // just the result line.
                                         if (!r) return r;
                                         out("port", c.port);
                                         out("hbport", c.hb_port);
                                         out("ack2port", c.ack2port);
                                         out("sendqueuesize", c.send_queue_size);
                                         out("bandlimitmode", c.band_limit_mode);
                                         out("bandlimit", c.band_limit);
                                         return r;
                                     }};
    // The two-step read of `sized` again, here with the alias bound by the inner lambda. `buf` is
    // declared outside it and has to live until the last `out`, since `t` points into it.
    ops["TarvosGetActiveTimeoutValue"] = {1, "ALIAS", [](const Args& a, int& code) {
                                              PG_ACTIVE_TIME* t = nullptr;
                                              std::vector<unsigned char> buf;
                                              const BOOL r = sized<PG_ACTIVE_TIME>(
                                                  [&](PG_ACTIVE_TIME* p, uint32_t* s, int* c) {
                                                      return TarvosGetActiveTimeoutValue(
                                                          a[0].c_str(), p, s, c);
                                                  },
                                                  code, t, buf);
                                              if (!r) return r;
                                              out("mountpath", t->mountPath);
                                              out("mounttimeout", t->mountTimeout);
                                              out("fsckpath", t->fsckPath);
                                              out("rfsckpath", t->rfsckPath);
                                              return r;
                                          }};
    ops["TarvosGetDeactiveTimeoutValue"] = {1, "ALIAS", [](const Args& a, int& code) {
                                                PG_DEACTIVE_TIME* t = nullptr;
                                                std::vector<unsigned char> buf;
                                                const BOOL r = sized<PG_DEACTIVE_TIME>(
                                                    [&](PG_DEACTIVE_TIME* p, uint32_t* s, int* c) {
                                                        return TarvosGetDeactiveTimeoutValue(
                                                            a[0].c_str(), p, s, c);
                                                    },
                                                    code, t, buf);
                                                // Guards the dereferences below, as `t` is still
                                                // null if the size query did not go as expected.
                                                if (!r) return r;
                                                out("umountpath", t->umountPath);
                                                out("umountaction", t->umountAction);
                                                out("relpath", t->relPath);
                                                return r;
                                            }};
    // There is no output line here: whatever integer the call returns is printed as `result=N`.
    // The same holds for `TarvosGetSectorCnt`.
    ops["TarvosGetSectorSize"] = {1, "DEVICE", [](const Args& a, int& code) {
                                      return TarvosGetSectorSize(a[0].c_str(), &code);
                                  }};
    ops["TarvosGetSectorCnt"] = {1, "DEVICE", [](const Args& a, int& code) {
                                     return TarvosGetSectorCnt(a[0].c_str(), &code);
                                 }};
    ops["TarvosGetDeviceSize"] = {1, "DEVICE", [](const Args& a, int& code) {
                                      MR_DEV_SIZE kb = 0;
                                      const BOOL r = TarvosGetDeviceSize(a[0].c_str(), &kb, &code);
                                      // The explicit cast settles the conversion to the integer
                                      // overload of `out` whatever integer type `MR_DEV_SIZE`
                                      // stands for.
                                      out("kbytes", static_cast<long long>(kb));
                                      return r;
                                  }};
    // The function takes no code pointer, so the parameter is left unnamed and the report shows
    // `code=0x0` for either result. The two address checks further down work the same way.
    ops["TarvosCheckDevicePath"] = {
        1, "DEVICE", [](const Args& a, int&) { return TarvosCheckDevicePath(a[0].c_str()); }};
    ops["TarvosGetHostName"] = {0, "", [](const Args&, int& code) {
                                    // Starts as an empty string so that the print below has a
                                    // terminated text even if the call writes nothing.
                                    char host[MOX_HOSTNAME_LEN] = "";
                                    const BOOL r = TarvosGetHostName(host, &code);
                                    out("hostname", host);
                                    return r;
                                }};
    ops["TarvosCheckIp"] = {1, "ADDRESS",
                            [](const Args& a, int&) { return TarvosCheckIp(a[0].c_str()); }};
    // TYPE is given as the number of an `ipchecker_type` enumerator, in any base `num` reads, and
    // not as its name.
    ops["TarvosCheckIpSub"] = {2, "ADDRESS TYPE", [](const Args& a, int&) {
                                   return TarvosCheckIpSub(a[0].c_str(),
                                                           static_cast<ipchecker_type>(num(a[1])));
                               }};
    ops["TarvosLogDeviceInfo"] = {1, "ALIAS", [](const Args& a, int& code) {
                                      return TarvosLogDeviceInfo(a[0].c_str(), &code);
                                  }};
    // The lookup runs between `TarvosInitConfig` and `TarvosTerminateConfig`. Both get a throwaway
    // code, so that `code` keeps what the lookup itself reported; handing them the real one would
    // let the closing call overwrite it.
    ops["TarvosGetIPAddrFromDevId"] = {2, "SERVER DEVICE", [](const Args& a, int& code) {
                                           int ignored = 0;
                                           TarvosInitConfig(nullptr, &ignored);
                                           char buf[256] = "";
                                           // Passed by address, so the call is told the capacity,
                                           // 256 bytes here, and can store a value back. The
                                           // variable is not printed.
                                           int size = sizeof buf;
                                           const BOOL r = TarvosGetIPAddrFromDevId(
                                               a[0].c_str(), num(a[1]), buf, &size, &code);
                                           // Reached on success and on failure alike, so each
                                           // initialisation is paired with its termination. `buf`
                                           // is a local array and can still be printed afterwards.
                                           TarvosTerminateConfig(nullptr, &ignored);
                                           out("address", buf);
                                           return r;
                                       }};
    // Uses the same pairing of configuration calls as `TarvosGetIPAddrFromDevId`, again with their
    // codes kept apart from the one that is reported.
    ops["TarvosGetBothSrvName"] = {1, "ALIAS", [](const Args& a, int& code) {
                                       int ignored = 0;
                                       TarvosInitConfig(nullptr, &ignored);
                                       PG_SERVERS_NAMES names{};
                                       int local = 0;
                                       const BOOL r = TarvosGetBothSrvName(a[0].c_str(), &names,
                                                                           &local, &code);
                                       TarvosTerminateConfig(nullptr, &ignored);
                                       out("server1", names.svname[0]);
                                       out("server2", names.svname[1]);
                                       out("local", local);
                                       return r;
                                   }};
    ops["TarvosGetConfigFile"] = {
        0, "", [](const Args&, int& code) { return TarvosGetConfigFile(&code); }};
    ops["TarvosCreateCpSem"] = {
        0, "", [](const Args&, int& code) { return TarvosCreateCpSem(TARVOS_CP_SEM, &code); }};
    ops["TarvosLoadDriver"] = {0, "",
                               [](const Args&, int& code) { return TarvosLoadDriver(&code); }};
    ops["TarvosUnLoadDriver"] = {0, "",
                                 [](const Args&, int& code) { return TarvosUnLoadDriver(&code); }};
    ops["TarvosNetworkInitialize"] = {
        0, "", [](const Args&, int& code) { return TarvosNetworkInitialize(&code); }};
    ops["TarvosNmpInitialize"] = {
        0, "", [](const Args&, int& code) { return TarvosNmpInitialize(&code); }};
    ops["TarvosNmpMdcSwitch"] = {2, "NMP PRIORITY", [](const Args& a, int& code) {
                                     // The priority goes in by pointer and is printed after the
                                     // call, so the output line shows the value the library left
                                     // there, which need not be the one typed.
                                     int priority = num(a[1]);
                                     const BOOL r =
                                         TarvosNmpMdcSwitch(a[0].c_str(), &priority, &code);
                                     out("priority", priority);
                                     return r;
                                 }};
    // The library works on an open descriptor, so the probe opens the device itself and closes it
    // again after the call, whatever the result.
    ops["TarvosTransData"] = {3, "NMP START END", [](const Args& a, int& code) {
                                  const int fd = open(a[0].c_str(), O_RDWR | O_CLOEXEC);
                                  if (fd < 0) {
                                      // This goes to stderr to keep stdout to the lines tests
                                      // parse. `code` is not set on this path, so the report reads
                                      // `result=0 code=0x0`, and the message is what tells it from
                                      // a failure inside the library.
                                      std::fprintf(stderr, "open %s failed\n", a[0].c_str());
                                      return FALSE;
                                  }
                                  const BOOL r = TarvosTransData(fd, num(a[1]), num(a[2]), &code);
                                  close(fd);
                                  return r;
                              }};
    // A recovery under way as its process would record it: every field of the record,
    // started now, in its first of ITERATIONS rounds.
    ops["TarvosSetShmRecoveryInfo"] = {
        6, "INDEX STATUS CURRENT TOTAL PID ITERATIONS", [](const Args& a, int& code) {
            // The arguments do not follow the order of the call: the first is kept for the index
            // at the end. With `3 1 50 100 4321 2` the record gets status 1, current 50, total
            // 100, process 4321 and round 1 of 2, and is stored under index 3.
            PG_SHM_RECOVERY_INFO r{};
            r.recovery_status = num(a[1]);
            r.starttime = static_cast<int32_t>(time(nullptr));
            r.recovery_current = num(a[2]);
            r.recovery_total = num(a[3]);
            r.recovery_pid = num(a[4]);
            r.current_iteration = 1;
            r.total_iteration = num(a[5]);
            return TarvosSetShmRecoveryInfo(num(a[0]), 0xFF, &r, &code);
        }};
    // Not a library call: the status and colour words the trace segment holds for the NMP,
    // read as any other process on the server would see them.
    ops["trace-colour"] = {
        1, "NMP", [](const Args& a, int& code) {
            // With size 0 and no flags, `shmget` only looks up an existing segment and never
            // creates one, so the probe cannot leave an empty trace segment behind for others to
            // find.
            const int id = shmget(SHMID_TRACE, 0, 0);
            // A failed lookup is turned into the same value `shmat` returns on failure, so the one
            // test below covers both and `errno` still belongs to the call that failed. Attaching
            // read-only makes sure the probe cannot alter what it observes.
            void* at = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
            if (at == reinterpret_cast<void*>(-1)) {
                // Here the reported code is a system error number and not one of the library's: a
                // missing segment, for instance, gives `ENOENT`, printed as `code=0x2` on Linux.
                code = errno;
                return FALSE;
            }
            const auto* t = static_cast<const PG_SHM_NMP_TRACE*>(at);
            BOOL found = FALSE;
            // Stops at the first matching entry, so the two output lines appear at most once. With
            // no match the result is FALSE and the code stays 0, which tells an unknown NMP from a
            // segment that could not be attached.
            for (int i = 0; i < t->nmp_count && !found; ++i) {
                const PG_SHM_TRACE_INFO& e = t->trace[i];
                // The comparison is bounded by the size of the stored path, so it does not read
                // beyond that field even if the path fills it without a terminating zero.
                if (strncmp(e.path.nmppath, a[0].c_str(), sizeof e.path.nmppath) != 0) continue;
                out("status", e.status.status);
                out("color", e.status.color);
                found = TRUE;
            }
            // `t` and `e` point into the segment, so the values have to be printed inside the
            // loop, before this detaches it.
            shmdt(at);
            return found;
        }};
    ops["TarvosGetProcInfo"] = {1, "NMP", [](const Args& a, int& code) {
                                    // Zeroed because all eight fields are printed whether or not
                                    // the call succeeded.
                                    PROC_NMP_STATUS s{};
                                    const BOOL r = TarvosGetProcInfo(a[0].c_str(), &s, &code);
                                    out("disconnect", s.disconnectTime);
                                    out("lastupdate", s.lastupdateTime);
                                    out("mirrorbreak", s.mirrorbreakTime);
                                    out("comport", s.isComPortOpen);
                                    out("ioport", s.isIoPortOpen);
                                    out("mountport", s.isMountPortOpen);
                                    out("diskerror", s.isDiskError);
                                    out("diskerrorreset", s.isDiskErrorReset);
                                    return r;
                                }};
    ops["TarvosGetProcNetInfo"] = {1, "NMP", [](const Args& a, int& code) {
                                       int state = 0;
                                       const BOOL r =
                                           TarvosGetProcNetInfo(a[0].c_str(), &state, &code);
                                       out("mdcstate", state);
                                       return r;
                                   }};
    ops["TarvosGetServerList"] = {
        0, "", [](const Args&, int& code) {
            int count = 0;
            // Asks for the number of servers by passing no list. Its result is ignored and only
            // the count decides: zero or less ends the operation with FALSE and the code this call
            // set.
            TarvosGetServerList(nullptr, &count, &code);
            if (count <= 0) return FALSE;
            // Room for the fixed header plus one `MDFUNC_NAME_LEN` slot per server; two servers
            // need `sizeof(DM_SERVER_LIST)` plus twice that length. The vector zeroes the bytes
            // and owns them until the names are printed.
            std::vector<unsigned char> buf(sizeof(DM_SERVER_LIST) +
                                           static_cast<size_t>(count) * MDFUNC_NAME_LEN);
            auto* list = reinterpret_cast<DM_SERVER_LIST*>(buf.data());
            const BOOL r = TarvosGetServerList(list, &count, &code);
            // Views the names as an array of fixed-length slots, so `names[i]` starts `i *
            // MDFUNC_NAME_LEN` bytes in, however short the earlier names are.
            char(*names)[MDFUNC_NAME_LEN] = list->srvList;
            // Testing `r` in the condition skips the loop after a failed second call. The bound is
            // the count in the list itself, not the one used to size the buffer, and each server
            // gets its own `server=` line.
            for (int i = 0; r && i < list->srvCount; ++i) out("server", names[i]);
            return r;
        }};
    return ops;
}

}  // namespace

// Runs one operation and reports it. The operation prints its outputs while it runs, so the
// `name=value` lines come before the result line. The exit status is 0 even if the operation
// failed: it tells only that the call was made, and scripts have to read `result=` for the
// outcome.
int main(int argc, char** argv) {
    const auto ops = operations();
    // Without an operation name the iterator is set to the end, which joins the case of an unknown
    // name in the test below.
    const auto it = argc >= 2 ? ops.find(argv[1]) : ops.end();
    // The end test must come first, as the second half dereferences the iterator. `argc - 2`
    // leaves out the program and operation names: an operation of arity 2 needs `argc` to be
    // exactly 4, and surplus arguments are refused like missing ones.
    if (it == ops.end() || argc - 2 != it->second.arity) {
        std::fprintf(stderr, "usage: mdfunc-probe OPERATION [ARG...]; operations:\n");
        // The map keeps its keys sorted by byte value, so the list is alphabetical with
        // `trace-colour` last, lower case sorting after upper case.
        for (const auto& [name, op] : ops)
            std::fprintf(stderr, "  %s %s\n", name.c_str(), op.usage);
        // Returns before any library function has been called, so there is nothing to terminate.
        return 2;
    }
    // Has to precede the operation for its messages to reach the log. The value is read by `num`,
    // so an empty or non-numeric variable selects module 0; only an unset one skips the step.
    if (const char* module = std::getenv("MDFUNC_MODULE")) TarvosInitialize(num(module));
    const Args args(argv + 2, argv + argc);
    int code = 0;
    const int result = it->second.call(args, code);
    // The cast matches `%x`, which takes an unsigned value; a code of -1 would appear as
    // `0xffffffff`.
    std::printf("result=%d code=0x%x\n", result, static_cast<unsigned>(code));
    // Pushes the buffered lines out before the library is shut down, so the report is complete
    // even if the process were to end inside `TarvosTerminate`.
    std::fflush(stdout);
    // Called whether or not `MDFUNC_MODULE` caused an initialisation above.
    TarvosTerminate();
    return 0;
}
