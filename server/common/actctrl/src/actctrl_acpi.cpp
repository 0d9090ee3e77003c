// IO fencing through the firmware's ACPI method: fence the configured PCIe slots, stop the
// heartbeat processes, tell every live server that this one is going (fast time-out),
// switch the BMC watchdog off and raise an NMI. A timer thread halts the server 12 seconds
// after the ACPI call device opened whatever the sequence does (only the end of the process,
// or actctrl_term, stops it), and a System V semaphore
// (undone by the kernel when its holder dies) keeps fencings on one server apart.
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actctrl_local.h"
#include "apicl.h"
#include "cs_child.h"
#include "cs_enum.h"
#include "cs_run.h"
#include "moxbmc.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"

#include "cs_text.h"
namespace actctrl {
namespace {

// The semaphore's key file: the fencing command's own program, the same on every server.
constexpr const char* kFencingKeyPath = "/opt/vek/kestravion/bin/moxiofencing";
constexpr const char* kDsmMethod = "\\_SB._DSM";
constexpr const char* kDsmId =
    "{0x43,0x56,0x12,0x45,0x8C,0xDD,0x32,0x45,0x8E,0xAA,0xED,0xE4,0x3A,0x9C,0xC6,0x3E}";
constexpr int kDsmRevision = 1;
constexpr int kSelfShutdownSeconds = 12;
constexpr int kFencingProjectId = 108;

struct ACTCTRL_IOFENCING_INFO {
    char hostname[256];
    uint8_t PCIeSlot[2];
    uint8_t RetArg1Bit[8];
    uint8_t RetArg2Bit[8];
    uint8_t RetArg3Bit[8];
};

// One per process; the caller's fencing mutex keeps the sequence to one thread at a time.
ACTCTRL_IOFENCING_INFO g_iofencing_info;

std::mutex g_wdt_mutex;
std::condition_variable g_wdt_cond;
bool g_wdt_started = false;
bool g_wdt_done = false;

// ---------------------------------------------------------------- ACPI calls

int acpi_call(int function, const std::string& argument, std::string* result) {
    char text[BMC_ACPI_DATA_LEN + 64];
    const int len = std::snprintf(text, sizeof text, "%s %s %d %d %s", kDsmMethod, kDsmId,
                                  kDsmRevision, function, argument.c_str());
    BMC_ACPI_ARG in{};
    in.len = len < BMC_ACPI_DATA_LEN ? len : BMC_ACPI_DATA_LEN;
    std::memcpy(in.data, text, static_cast<size_t>(in.len));
    BMC_ACPI_ARG out{};
    const int ret = bmc_acpi_exec_cmd(in, &out);
    if (ret == 0) {
        const int n =
            out.len < 0 ? 0 : (out.len > BMC_ACPI_DATA_LEN - 1 ? BMC_ACPI_DATA_LEN - 1 : out.len);
        result->assign(out.data, strnlen(out.data, static_cast<size_t>(n)));
    }
    return ret;
}

uint16_t slot_mask(const char* hostname) {
    uint16_t mask = 0;
    for (int slot = 1; slot <= 16; ++slot) {
        char path[512];
        std::snprintf(path, sizeof path, "/root/server@%s/iofencing/slot%d", hostname, slot);
        int32_t v = 0;
        int size = sizeof v;
        if (int r = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size); r != 0) {
            ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
            continue;
        }
        if (v != 0 && v != 1) {
            ACTLOG(1, "invalid param.(val=%d)", v);
            continue;
        }
        if (v == 1) mask = static_cast<uint16_t>(mask | (1u << (slot - 1)));
    }
    return mask;
}

// ---------------------------------------------------------------- threads

// The fencing's timer and watchdog threads, stopped and joined by actctrl_term and at exit.
cs::WorkerSet g_threads;

void actctrl_exec_acpi_selfshutdown(cs::Worker& self) {
    if (self.wait_stop(std::chrono::seconds(kSelfShutdownSeconds))) return;
    ACTLOG(1, "Wait Time(%d s) Expired.", kSelfShutdownSeconds);
    const int ret = actctrl_halt();
    ACTLOG(1, "actctrl_halt() excuted.(ret=%d)", ret);
}

void actctrl_exec_bmc_wdtoff(cs::Worker&) {
    {
        std::lock_guard lock(g_wdt_mutex);
        g_wdt_started = true;
    }
    g_wdt_cond.notify_all();
    uint8_t cc = 0;
    const int ret = bmc_SetWatchdogTimer(4, 0x20, 0, 0x3E, 0, 0, &cc);
    if (ret == 0) {
        ACTLOG(4, "bmc_SetWatchdogTimer() succeed. (ret=%d,code=0x%x)", ret, cc);
    } else {
        ACTLOG(1, "bmc_SetWatchdogTimer() failed. (ret=%d,code=0x%x)", ret, cc);
    }
    {
        std::lock_guard lock(g_wdt_mutex);
        g_wdt_done = true;
    }
    g_wdt_cond.notify_all();
}

// Starts a background thread; the messages name the thread as the log lines expect.
int start_background(void (*body)(cs::Worker&), bool self_shutdown) {
    const int r = g_threads.start(body);
    if (r != 0) {
        if (self_shutdown) {
            ACTLOG(1, "pthread_create(ptastdn) failed. (ret=%d)", r);
        } else {
            ACTLOG(1, "pthread_create(ptawdtoff) failed. (ret=%d)", r);
        }
        return r;
    }
    if (self_shutdown) {
        ACTLOG(4, "pthread_create(ptastdn) succeeded. (ret=%d)", r);
    } else {
        ACTLOG(4, "pthread_create(ptawdtoff) succeeded. (ret=%d)", r);
    }
    return 0;
}

// ---------------------------------------------------------------- heartbeat processes

std::string policy_text(const char* policy, const std::string& path) {
    if (int r = xmllib_load_policy(policy); r != 0) {
        ACTLOG(1, "xmllib_load_policy(%s) failed(ret:%d)", policy, r);
        return "";
    }
    char buf[1024] = "";
    int size = sizeof buf;
    std::string value;
    if (int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size); r != 0) {
        ACTLOG(1, "xmllib_get_value(%s) failed(ret:%d)", path.c_str(), r);
    } else {
        value = buf;
    }
    if (int r = xmllib_unload_policy(policy); r != 0) {
        ACTLOG(1, "xmllib_unload_policy(%s) failed(ret:%d)", policy, r);
        return "";
    }
    return value;
}

void stop_hbproc(const char* type) {
    pid_t pid = 0;
    if (int r = shmnm_getpinfo(type, &pid); r != 0) {
        ACTLOG(1, "shmnm_getpinfo(%s) failed(ret:%d)", type, r);
        return;
    }
    if (pid <= 0) return;
    const std::string inspath = policy_text("all", "/root/all/path");
    if (inspath.empty()) return;
    const std::string progpath = policy_text(type, std::string("/root/") + type + "/path");
    if (progpath.empty()) return;
    const std::string expected = inspath + "/" + progpath;
    // A recorded id that now belongs to another program is not ours to stop.
    const std::string link = cs::process_exe(pid);
    if (link.empty() || link != expected) return;
    ACTLOG(1, "pid:%d,name:%s,lanhb:%s", pid, link.c_str(), expected.c_str());
    cs::PidStop stop;
    stop.pid = pid;
    stop.watch = cs::StopWatch::exists;
    stop.look_before_steps = false;
    stop.steps = {{SIGUSR1, 5, std::chrono::seconds(1)}, {SIGKILL, 0, std::chrono::seconds(0)}};
    cs::stop_pid(stop, [fn = __func__, type](const cs::StopReport& r) {
        const bool signalled =
            r.event == cs::StopEvent::signal_sent || r.event == cs::StopEvent::signal_failed;
        // The record is cleared once asked to stop, whether or not the signal reached it.
        if (signalled && r.signal == SIGUSR1) {
            if (int ret = shmnm_setpinfo(type, 0); ret != 0)
                ACTLOG_AS(fn, 1, "shmnm_setpinfo(%s) failed(ret:%d)", type, ret);
        }
        return true;
    });
}

}  // namespace

// ---------------------------------------------------------------- name lists

const char* actctrl_mszfirst(const char* list) {
    return list == nullptr || *list == '\0' ? nullptr : list;
}

const char* actctrl_msznext(const char* current) {
    if (current == nullptr) return nullptr;
    const char* next = current + std::strlen(current) + 1;
    return *next == '\0' ? nullptr : next;
}

// ---------------------------------------------------------------- operations

int actctrl_exec_acpi_Supfunc(std::string* result) {
    return acpi_call(0, "[0]", result);
}

int actctrl_exec_acpi_IOFencing(std::string* result) {
    const uint16_t mask = slot_mask(g_iofencing_info.hostname);
    g_iofencing_info.PCIeSlot[0] = static_cast<uint8_t>(mask & 0xff);
    g_iofencing_info.PCIeSlot[1] = static_cast<uint8_t>(mask >> 8);
    char arg[32];
    std::snprintf(arg, sizeof arg, "[0x%02x,0x%02x]", g_iofencing_info.PCIeSlot[0],
                  g_iofencing_info.PCIeSlot[1]);
    ACTLOG(1, "IO Fencing will be executed. (parm=%s).", arg);
    return acpi_call(1, arg, result);
}

int actctrl_exec_acpi_NMI(std::string* result) {
    ACTLOG(1, "NMI will be executed. (parm=%s)", "[0]");
    return acpi_call(2, "[0]", result);
}

int actctrl_acpi_ret_conv(const std::string& text, uint8_t* arg1, uint8_t* arg2, uint8_t* arg3) {
    ACTLOG(8, "actctrl_acpi_ret_conv(%s) start.", text.c_str());
    uint8_t* arrays[3] = {arg1, arg2, arg3};
    for (uint8_t* a : arrays) std::memset(a, 0, 8);
    std::string_view rest(text);
    int k = 0;
    while (k < 3) {
        const size_t b = rest.find_first_not_of("{}[] ,");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        const size_t e = std::min(rest.find_first_of("{}[] ,"), rest.size());
        std::string_view token = rest.substr(0, e);
        rest.remove_prefix(e);
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            token.remove_prefix(2);
        }
        // A token that is no number counts as 0, as the firmware's answer is only advice.
        unsigned long value = 0;
        std::from_chars(token.data(), token.data() + token.size(), value, 16);
        for (int n = 0; n < 8; ++n) arrays[k][n] = (value >> n) & 1u ? 1 : 0;
        ++k;
    }
    ACTLOG(8, "actctrl_acpi_ret_conv() end.");
    return 0;
}

int actctrl_fencing_semaphore(int* semid) {
    ACTLOG(8, "actctrl_fencing_semaphore() start.");
    int ret = 0;
    const key_t key = ftok(kFencingKeyPath, kFencingProjectId);
    if (key == -1) {
        ACTLOG(1, "ftok(%s) failed.(errno=%d)", kFencingKeyPath, errno);
        ACTLOG(8, "actctrl_fencing_semaphore(ret=%d) end.", 99);
        return 99;
    }
    // Only root may take or block the fencing semaphore.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        ACTLOG(4, "Create sem success.(semid=%d)", id);
        sembuf up{0, 1, 0};
        if (semctl(id, 0, SETVAL, 0) != 0) {
            ACTLOG(4, "semctl() failed.(errno=%d)", errno);
            ret = 99;
        } else if (semop(id, &up, 1) != 0) {
            ACTLOG(4, "semop() failed.(errno=%d)", errno);
            ret = 99;
        }
    } else {
        if (errno != EEXIST) ACTLOG(4, "semget() failed.(errno=%d)", errno);
        ACTLOG(4, "I/O Fencing already run.(semid=%d)", id);
        id = semget(key, 1, 0600);
        if (id < 0) {
            ACTLOG(4, "unexpected error.");
            ret = 99;
        } else {
            ACTLOG(4, "semget() executed.(semid=%d)", id);
            // The creator marks the semaphore ready with its first operation.
            ret = 99;
            for (int poll = 1; poll <= 30; ++poll) {
                semid_ds ds{};
                if (semctl(id, 0, IPC_STAT, &ds) != 0) {
                    ACTLOG(4, "semctl() failed.(errno=%d)", errno);
                    break;
                }
                if (ds.sem_otime != 0) {
                    ACTLOG(4, "notice semop() executed by other process.");
                    ret = 0;
                    break;
                }
                ACTLOG(4, "wait %dsec semop() executed by other process.", poll);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (poll == 30) ACTLOG(4, "can not notice semop() executed.");
            }
        }
    }
    if (ret == 0) *semid = id;
    ACTLOG(8, "actctrl_fencing_semaphore(ret=%d) end.", ret);
    return ret;
}

int actctrl_kill_hbproc(const char* type) {
    ACTLOG(8, "actctrl_kill_hbproc() start.");
    int ret = 0;
    if (int r = shmcm_attach(); r != 0) {
        ACTLOG(1, "shmcm_attach() failed(ret:%d)", r);
        ret = 99;
    } else {
        if (int r2 = shmcm_setaction(0x2000012, "nm", type); r2 != 0) {
            ACTLOG(1, "shmcm_setaction() failed(ret:%d)", r2);
            ret = 99;
        }
        if (int r2 = shmcm_detach(); r2 != 0) {
            ACTLOG(1, "shmcm_detach() failed(ret:%d)", r2);
            ret = 99;
        }
    }
    std::vector<char> list;
    if (ret == 0) {
        int size = 0;
        int r = shmnm_enumtype(nullptr, &size);
        if (r != 0 || size == 0) {
            ACTLOG(1, "shmnm_enumtype() failed(ret:%d)", r);
            ret = 99;
        } else {
            list.assign(static_cast<size_t>(size) + 2, '\0');
            if ((r = shmnm_enumtype(list.data(), &size)) != 0) {
                ACTLOG(1, "shmnm_enumtype() failed(ret:%d)", r);
                ret = 99;
            }
        }
    }
    if (ret == 0) {
        for (const char* t = actctrl_mszfirst(list.data()); t != nullptr; t = actctrl_msznext(t)) {
            stop_hbproc(t);
        }
    }
    ACTLOG(8, "actctrl_kill_hbproc(ret=%d) end.", ret);
    return ret;
}

int exec_acpicmd(int code, const char* type) {
    (void)code;
    int ret = 0;
    bool config = false, acpi = false, nm = false, api = false, wdt_thread = false;
    int semid = -1;
    std::vector<std::string> servers;
    std::string answer;
    std::memset(&g_iofencing_info, 0, sizeof g_iofencing_info);

    if (int r = xmllib_load_config(); r != 0) {
        ACTLOG(1, "xmllib_load_config() failed.(ret=%#x)", r);
        ret = 99;
    } else {
        config = true;
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0) {
            ACTLOG(1, "gethostname() failed.(errno=%d)", errno);
            ret = 99;
        } else {
            host[std::strcspn(host, ".")] = '\0';
            cs::copy_field(g_iofencing_info.hostname, host);
        }
    }
    if (ret == 0) {
        int size = 0;
        int r = xmllib_enum_value("/root/server", nullptr, &size);
        if (r == MOX_XMLERR_NOTENOUGH_SIZE && size > 0) {
            std::vector<char> buf;
            r = cs::read_enumeration("/root/server", &buf, &size);
            for (int i = 0; r == 0 && i + MOXXML_ENUM_ENTRY_LEN <= size;
                 i += MOXXML_ENUM_ENTRY_LEN) {
                servers.emplace_back(buf.data() + i,
                                     strnlen(buf.data() + i, MOXXML_ENUM_ENTRY_LEN));
            }
        }
        if (r == MOX_XMLERR_NOTEXIST_PATH) {
            ACTLOG(4, "not exist path(%s)", "/root/server");
            ret = 99;
        } else if (r != 0 && r != MOX_XMLERR_NOTENOUGH_SIZE) {
            ACTLOG(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", r, "/root/server",
                   size);
            ret = 99;
        }
    }
    if (ret == 0) {
        if (int r = bmc_acpi_init(); r != 0) {
            ACTLOG(1, "ACPI driver not found.(ret=%d)", r);
            ret = 99;
        } else {
            acpi = true;
            ACTLOG(4, "bmc_acpi_init() executed. (ret=%d)", r);
            if (start_background(actctrl_exec_acpi_selfshutdown, true) != 0) ret = 99;
        }
    }
    if (ret == 0) {
        int id = -1;
        if (int r = actctrl_fencing_semaphore(&id); r != 0) {
            ACTLOG(1, "actctrl_fencing_semaphore() failed.(ret=%d)", r);
            ret = 99;
        } else {
            ACTLOG(4, "actctrl_fencing_semaphore(semid=%d) succeed.(ret=%d)", id, r);
            sembuf down{0, -1, SEM_UNDO};
            int s;
            while ((s = semop(id, &down, 1)) != 0 && errno == EINTR) {
            }
            if (s != 0) {
                ACTLOG(1, "semop() failed.(errno=%d)", errno);
                ret = 99;
            } else {
                semid = id;
            }
        }
    }
    if (ret == 0) {
        int r = actctrl_exec_acpi_IOFencing(&answer);
        if (r != 0) {
            ACTLOG(1, "actctrl_exec_acpi_IOFencing failed.(ret=%d)", r);
            ret = 99;
        } else {
            ACTLOG(4, "actctrl_exec_acpi_IOFencing(retstr=%s) succeed.(ret=%d)", answer.c_str(), r);
            actctrl_acpi_ret_conv(answer, g_iofencing_info.RetArg1Bit, g_iofencing_info.RetArg2Bit,
                                  g_iofencing_info.RetArg3Bit);
            if (g_iofencing_info.RetArg1Bit[0] != 0 || g_iofencing_info.RetArg1Bit[1] != 0) {
                ACTLOG(1, "Some IOFencing failed.(ret=%s) next action is OS shutdwon.",
                       answer.c_str());
                ret = 99;
            } else {
                ACTLOG(4, "IO Fencing succeeded.");
            }
        }
    }
    if (ret == 0) {
        if (int r = shmnm_attach(); r != 0) {
            ACTLOG(1, "shmnm_attach() failed. (ret=%d)", r);
            ret = 99;
        } else {
            nm = true;
        }
    }
    if (ret == 0) {
        if (int r = apicl_init(type); r != 0) {
            ACTLOG(1, "apicl_init() failed. (ret=%d)", r);
            ret = 99;
        } else {
            api = true;
        }
    }
    if (ret == 0) {
        if (int r = actctrl_kill_hbproc(type); r != 0) {
            ACTLOG(1, "actctrl_kill_hbproc() failed. (ret=%d)", r);
            ret = 99;
        }
    }
    if (ret == 0) {
        for (size_t i = 0; i < servers.size(); ++i) {
            int stat = 0;
            if (int r = shmnm_getnodestat(servers[i].c_str(), &stat); r != 0) {
                ACTLOG(1, "shmnm_getnodestat() failed(%#x).", r);
                ret = 99;
                break;
            }
            if (stat != 1) continue;
            const int r = apiclw_fast_timeout(servers[i].c_str(), g_iofencing_info.hostname);
            if (r == 0) {
                ACTLOG(4, "apiclw_fast_timeout(svr[%d]=%s) succeed.(ret=%x)", static_cast<int>(i),
                       servers[i].c_str(), r);
            } else {
                ACTLOG(1, "apiclw_fast_timeout(svr[%d]=%s) failed.(ret=%x)", static_cast<int>(i),
                       servers[i].c_str(), r);
            }
        }
    }
    if (api) {
        if (int r = apicl_term(type); r != 0) ACTLOG(1, "apicl_term() failed. (ret=%d)", r);
        api = false;
    }
    if (nm) {
        if (int r = shmnm_detach(); r != 0) ACTLOG(1, "shmnm_detach() failed. (ret=%d)", r);
        nm = false;
    }
    if (ret == 0) {
        std::unique_lock lock(g_wdt_mutex);
        g_wdt_started = false;
        g_wdt_done = false;
        wdt_thread = true;
        if (start_background(actctrl_exec_bmc_wdtoff, false) != 0) {
            wdt_thread = false;
            ret = 99;
        } else if (!g_wdt_cond.wait_for(lock, std::chrono::seconds(1),
                                        [] { return g_wdt_started; })) {
            ACTLOG(1, "pthread_cond_timedwait() timeout. (ret=%d)", ETIMEDOUT);
            ret = 99;
        } else {
            ACTLOG(4, "pthread_cond_timedwait() succeeded. (ret=%d)", 0);
        }
    }
    if (ret == 0) {
        answer.clear();
        int r = actctrl_exec_acpi_NMI(&answer);
        if (r != 0) {
            ACTLOG(1, "actctrl_exec_acpi_NMI(str=%s) failed.(ret=%d)", answer.c_str(), r);
            ret = 99;
        } else {
            ACTLOG(4, "actctrl_exec_acpi_NMI(str=%s) succeed.(ret=%d)", answer.c_str(), r);
            actctrl_acpi_ret_conv(answer, g_iofencing_info.RetArg1Bit, g_iofencing_info.RetArg2Bit,
                                  g_iofencing_info.RetArg3Bit);
            if (g_iofencing_info.RetArg1Bit[0] != 0) {
                ACTLOG(1, "NMI failed.(ret=%s) next action is OS shutdwon.", answer.c_str());
                ret = 99;
            }
        }
    }

    if (wdt_thread) {
        // The caller closes the IPMI device after this returns: let the watchdog request
        // finish first, or the watchdog would stay armed on a closed device.
        std::unique_lock lock(g_wdt_mutex);
        g_wdt_cond.wait_for(lock, std::chrono::seconds(5), [] { return g_wdt_done; });
    }
    if (semid >= 0) {
        sembuf up{0, 1, SEM_UNDO};
        if (semop(semid, &up, 1) != 0) ACTLOG(1, "semop() failed.(errno=%d)", errno);
    }
    if (config) {
        if (int r = xmllib_unload_config(); r != 0) {
            ACTLOG(1, "xmllib_unload_config() failed.(ret=%#x)", r);
        }
    }
    if (acpi) ACTLOG(4, "bmc_acpi_term() executed. (%d)", bmc_acpi_term());
    return ret;
}

void stop_fencing_threads() {
    g_threads.stop_and_join();
}

}  // namespace actctrl
