// Start-up and shutdown of moxrd: records, log, the stop signal, the semaphore, the sample
// pipe and the shared record, the wait for the system-resource agent, and the release of
// exactly what was acquired.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "cs_signals.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "rd.h"

// These pointers do not own what they point to. The first three are null until rdmain sets them
// from the owners below, so code that can run earlier has to test them. The data thread sets
// rd_data_info_p at its start and clears it at its end.
RD_COM_INFO* rd_com_info_p = nullptr;
RDMAIN_POL_INFO* rd_pol_info_p = nullptr;
RDMAIN_SRA_INFO* rd_sra_info_p = nullptr;
RD_DATA_INFO* rd_data_info_p = nullptr;
// Set to 1 by rd_request_stop and not cleared again in this file: a stop cannot be withdrawn.
std::atomic<int> sigterm_flg{0};

namespace {

// Never started: its condition is the one every wait of both threads sleeps on.
cs::Worker g_stop;
bool g_shm_created = false;  // this process holds the segment's identifier
// The owners of the three records. They live until the process exits, so both threads can use the
// plain pointers during shutdown.
std::unique_ptr<RD_COM_INFO> g_com;
std::unique_ptr<RDMAIN_POL_INFO> g_pol;
std::unique_ptr<RDMAIN_SRA_INFO> g_sra;

// Tells which step of the policy library failed and so left both log settings at their defaults;
// none means that the settings were looked up one by one.
enum class Defaults { none, init, load };

// The log cannot be opened before its level and size are known, so failures to read them are kept
// here and reported by log_defaults once the log is open.
struct LogSettings {
    Defaults all = Defaults::none;
    bool level = false;
    bool size = false;
};

// Without a record or an open log the message is dropped, which lets early failure paths log
// freely. Longer texts are cut to 1023 characters. The finished text goes on as an argument of
// "%s", so a percent sign in it is not read as a format.
void write_line(int level, const char* file, int line, const char* func, const char* format,
                va_list args) {
    if (rd_com_info_p == nullptr || rd_com_info_p->log_hdl_p == nullptr) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    log_write(rd_com_info_p->log_hdl_p, level, 0, file, line, func, "%s", text);
}

// Zero counts as not configured. On false, out keeps its old value, so a default put there
// beforehand survives. A stored zero gives false with a library code of 0 in ret.
bool read_int(const char* path, uint32_t& out, int* ret = nullptr) {
    int value = 0;
    int size = sizeof value;
    const int r = xmllib_get_value(path, MOXXML_VALUE_INT, &value, &size);
    if (ret != nullptr) *ret = r;
    if (r != 0 || value == 0) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Defaults go in first and are replaced only by values that were read. Nothing is logged here,
// since no log is open yet, and every way out ends the library session.
LogSettings read_log_settings() {
    LogSettings s;
    rd_pol_info_p->log_level = 4;
    rd_pol_info_p->max_log_size = 1000000;
    if (xmllib_init("rd") != 0) {
        s.all = Defaults::init;
        xmllib_term();
        return s;
    }
    if (xmllib_load_policy("rd") != 0) {
        s.all = Defaults::load;
        xmllib_term();
        return s;
    }
    // The result is negated: true in level or size means that the default stayed in place.
    s.level = !read_int("/root/rd/log/level", rd_pol_info_p->log_level);
    s.size = !read_int("/root/rd/log/size", rd_pol_info_p->max_log_size);
    xmllib_unload_policy("rd");
    xmllib_term();
    return s;
}

void log_defaults(const LogSettings& s) {
    if (s.all == Defaults::init) {
        RD_ERROR("xmllib_init failure. Set default value. log_level = %d", 4);
        RD_ERROR("xmllib_init failure. Set default value. log_size = %d", 1000000);
    } else if (s.all == Defaults::load) {
        RD_ERROR("xmllib_load_policy failure. Set default value. log_level = %d", 4);
        RD_ERROR("xmllib_load_policy failure. Set default value. log_size = %d", 1000000);
    }
    if (s.level) RD_ERROR("log_level get failure. Set default value. log_level = %d", 4);
    if (s.size) RD_ERROR("log_size get failure. Set default value. log_size = %d", 1000000);
}

std::string ipc_dir() {
    return std::string(rd_com_info_p->install_path) + "/" + RD_IPC_DIR;
}

// Makes the directory and the key file first, because ftok needs an existing file to derive the
// key from. The key is stored for rdmain_create_shm, which has to run later.
int rdmain_create_sem() {
    const std::string dir = ipc_dir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0) {
        RD_ERRNO("Create directory failure. ");
        return 1;
    }
    const std::string file = dir + "/" + RD_IPC_KEY_FILE;
    // The contents of the file do not matter, so an existing one is opened without being emptied
    // and closed at once.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        RD_ERRNO("Create key file failure. ");
        return 1;
    }
    ::close(fd);
    const key_t key = ftok(file.c_str(), RD_IPC_PROJECT);
    if (key == -1) return 1;
    rd_com_info_p->key = static_cast<int32_t>(key);
    // The exclusive attempt tells a new semaphore from one that is already there. In the second
    // case the event is logged and the existing one is opened by the same key.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
    if (id == -1 && errno == EEXIST) {
        RD_ERROR("Semaphore exists. The existing semaphore is used. key = %d", rd_com_info_p->key);
        id = semget(key, 1, 0660);
    }
    if (id == -1) return 1;
    // Stored before the value is set, so that rdmain_fini removes the semaphore even if the next
    // call fails.
    rd_com_info_p->sem_id = id;
    // The value 1 admits one holder at a time.
    return semctl(id, 0, SETVAL, 1) == 0 ? 0 : 1;
}

// Uses the key and the semaphore of rdmain_create_sem. The segment is found or created in the same
// two steps, and its contents are then reset under the semaphore, so values of an earlier run do
// not remain.
int rdmain_create_shm() {
    int id = shmget(rd_com_info_p->key, sizeof(RD_SH_MEM_INFO), IPC_CREAT | IPC_EXCL | 0660);
    if (id == -1 && errno == EEXIST) {
        RD_ERROR("Shared memory exists. The existing shared memory is used. key = %d",
                 rd_com_info_p->key);
        id = shmget(rd_com_info_p->key, sizeof(RD_SH_MEM_INFO), 0660);
    }
    if (id == -1) return 1;
    rd_com_info_p->shm_id = static_cast<uint32_t>(id);
    // Set before the lock is tried: if locking or attaching fails, rdmain_fini still knows that
    // there is a segment to remove.
    g_shm_created = true;
    RD_SH_MEM_INFO* shm = nullptr;
    if (rd_lock_and_attach(&shm) != 0) return 1;
    *shm = RD_SH_MEM_INFO{};
    shm->resource_data_update_flg = 1;
    // 1 stands for an agent not seen yet; rdmain writes 0 once the agent has been found.
    shm->sra_exist_flg = 1;
    shm->moxrd_pid = static_cast<int32_t>(getpid());
    rd_detach_and_release(shm);
    return 0;
}

// Can be called from any stage of start-up, as each step tests whether its resource was acquired.
// The data thread is joined before the pipe, the semaphore, the segment and the log go away,
// because it uses all of them. The log closes after the other steps so that their failures can
// still be written.
void rdmain_fini() {
    const bool logging = rd_com_info_p != nullptr && rd_com_info_p->log_hdl_p != nullptr;
    if (logging) RD_INFO("rdmain_fini Start.");
    // This ends the loop in rddata_control even when no stop was requested, as after a failed
    // rdmain_loop. Without it the join below could wait for ever.
    if (rd_sra_info_p != nullptr) rd_sra_info_p->sra_status_flg = 1;
    // The data thread leaves at its next check point; a receive it is in ends by its own
    // time-out.
    rdmain_join_thread();
    if (rd_com_info_p != nullptr) {
        const int ret = rdcomu_fini();
        if (RDCOMU_CODE(ret) == 1 && logging)
            RD_INFO("rdcomu_fini failure. rdmain_fini continue. errno = %d", RDCOMU_ERRNO(ret));
        if (rd_com_info_p->sem_id >= 0) {
            // The segment is marked for removal while the semaphore is held, so no other holder is
            // in the middle of an update. The semaphore itself goes last.
            if (rd_get_sem(rd_com_info_p) != 0) {
                RD_ERRNO("Semaphore get failure. rddata_fini continue. ");
            } else {
                if (g_shm_created)
                    shmctl(static_cast<int>(rd_com_info_p->shm_id), IPC_RMID, nullptr);
                rd_release_sem(rd_com_info_p);
            }
            semctl(rd_com_info_p->sem_id, 0, IPC_RMID);
        }
        if (logging) {
            RD_INFO("rdmain_fini End.");
            log_term(rd_com_info_p->log_hdl_p);
            // A cleared handle makes write_line drop later messages instead of using a closed log.
            rd_com_info_p->log_hdl_p = nullptr;
        }
    }
    cs::stop_signal_thread();
}

// std::exit does not unwind the stack of rdmain, so the release is done explicitly before it.
// Callers rely on this not returning.
[[noreturn]] void finish(int status) {
    rdmain_fini();
    std::exit(status);
}

// Start-up up to the pipe; 0, or 1 after its own failure line.
int rdmain_init(const LogSettings& settings, bool signals_taken) {
    RD_INFO("rdmain Started.");
    RD_INFO("rdmain_init Started.");
    log_defaults(settings);
    // The signal set-up ran before the log was open, so its failure is reported only now. This
    // path ends the process directly instead of returning 1.
    if (!signals_taken) {
        RD_ERROR("Signal handler execute failure.");
        finish(1);
    }
    if (rdmain_create_sem() != 0) {
        RD_ERRNO("Semaphore get failure. rdmain_init abend. ");
        return 1;
    }
    // The result carries a step code and an errno in one number, which the two macros take apart.
    // Codes other than 0, 2 and 3 are reported as a failure to open the pipe.
    const int ret = rdcomu_init();
    switch (RDCOMU_CODE(ret)) {
        case 0:
            break;
        case 2:
            RD_ERROR("rdcomu_init failure. Installpath get failed. rdmain_init abend. errno = %d",
                     RDCOMU_ERRNO(ret));
            return 1;
        case 3:
            RD_ERROR("rdcomu_init failure. Pipe create failed. rdmain_init abend. errno = %d",
                     RDCOMU_ERRNO(ret));
            return 1;
        default:
            RD_ERROR("rdcomu_init failure. Pipe open failed. rdmain_init abend. errno = %d",
                     RDCOMU_ERRNO(ret));
            return 1;
    }
    RD_INFO("rdmain_init End.");
    return 0;
}

}  // namespace

// The flag is set before the sleepers are woken, so a thread that wakes up and reads it finds the
// request.
void rd_request_stop() {
    sigterm_flg = 1;
    g_stop.request_stop();
    // The data thread may sit in the pipe's receive or its recovery.
    rdcomu_wake();
}

// True means that a stop request ended the wait, false that the limit passed. Callers use it in
// place of a plain sleep, so that shutdown does not have to wait for long intervals.
bool rd_wait_stop(std::chrono::milliseconds limit) {
    return g_stop.wait_stop(limit);
}

void rd_info_log_write(const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(4, file, line, func, format, args);
    va_end(args);
}

void rd_error_log_write(const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(1, file, line, func, format, args);
    va_end(args);
}

void rd_trace_log_write(const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(8, file, line, func, format, args);
    va_end(args);
}

// errno is read before anything else can change it and put back at the end, so the caller can
// still use it. The message is joined without a separator: "Create key file failure. " with errno
// 13 gives "Create key file failure. errno = 13".
void rdmain_error_code_log_write(const char* file, int line, const char* func,
                                 const char* message) {
    const int error = errno;
    char text[256];
    std::snprintf(text, sizeof text, "%serrno = %d", message, error);
    rd_error_log_write(file, line, func, "%s", text);
    errno = error;
}

// On 0 the caller holds the semaphore and the mapping and has to give both back through
// rd_detach_and_release. On 1 it holds neither, and errno still tells why the attach failed,
// whatever the release did to it.
int rd_lock_and_attach(RD_SH_MEM_INFO** shm) {
    if (rd_get_sem(rd_com_info_p) != 0) return 1;
    if (rd_attach_shm(rd_com_info_p, shm) != 0) {
        const int error = errno;
        rd_release_sem(rd_com_info_p);
        errno = error;
        return 1;
    }
    return 0;
}

// Detaches first, so the mapping is gone before another holder can enter.
void rd_detach_and_release(RD_SH_MEM_INFO* shm) {
    rd_detach_shm(shm);
    rd_release_sem(rd_com_info_p);
}

// Callers pass 0 when the agent is running and 1 when it is not. A failure leaves the flag
// unchanged, and the callers repeat the call.
int rdmain_set_sra_flg(int value) {
    if (rd_get_sem(rd_com_info_p) != 0) {
        RD_ERRNO("Semaphore get failure. rdmain_set_sra_flg abend. ");
        return 1;
    }
    RD_SH_MEM_INFO* shm = nullptr;
    if (rd_attach_shm(rd_com_info_p, &shm) != 0) {
        rd_release_sem(rd_com_info_p);
        RD_ERRNO("Shared memory get failure. rdmain_set_sra_flg abend. ");
        return 1;
    }
    shm->sra_exist_flg = value;
    rd_detach_and_release(shm);
    return 0;
}

// All three are in seconds: ten minutes of standby before collection begins, then one minute for
// each of the two loops.
void rdmain_set_default(void) {
    rd_pol_info_p->main_control_standby = 600;
    rd_pol_info_p->get_data_interval = 60;
    rd_pol_info_p->main_loop_interval = 60;
}

// Returns 0 on every path, since a missing or unreadable policy only means running with the
// defaults. They are set first, and each value that was read then replaces its own default.
int rdmain_read_policy_file(void) {
    RD_INFO("rdmain_read_policy_file Start.");
    rdmain_set_default();
    if (xmllib_init("rd") != 0) {
        RD_ERROR("xmllib_init failure. Set default value. waittime = %d ", 600);
        RD_ERROR("xmllib_init failure. Set default value. diagnosis_interval = %d", 60);
        RD_ERROR("xmllib_init failure. Set default value. main_interval = %d", 60);
        xmllib_term();
        RD_INFO("rdmain_read_policy_file End.");
        return 0;
    }
    if (xmllib_load_policy("rd") != 0) {
        RD_ERROR("xmllib_load_policy failure. Set default value. waittime = %d ", 600);
        RD_ERROR("xmllib_load_policy failure. Set default value. diagnosis_interval = %d", 60);
        RD_ERROR("xmllib_load_policy failure. Set default value. main_interval = %d", 60);
    } else {
        // Holds the library's code for the value read last. A logged code of 0 therefore means
        // that the value was found but was zero.
        int ret = 0;
        uint32_t value = 0;
        if (read_int("/root/rd/main/waittime", value, &ret))
            rd_pol_info_p->main_control_standby = value;
        else
            RD_ERROR("waittime get failure. Set default value. ret_code = %d watitime = %d", ret,
                     600);
        if (read_int("/root/rd/diagnosis/interval", value, &ret))
            rd_pol_info_p->get_data_interval = static_cast<int32_t>(value);
        else
            RD_ERROR(
                "diagnosis_interval get failure. Set default value. ret_code = %d "
                "diagnosis_interval = %d",
                ret, 60);
        if (read_int("/root/rd/main/interval", value, &ret))
            rd_pol_info_p->main_loop_interval = value;
        else
            RD_ERROR(
                "main_interval get failure. Set default value. ret_code = %d main_interval = %d",
                ret, 60);
        xmllib_unload_policy("rd");
    }
    xmllib_term();
    RD_INFO("rdmain_read_policy_file End.");
    return 0;
}

// Runs the daemon from start to exit. Apart from failed allocations, every path ends in finish,
// which releases whatever has been acquired by then. A stop request during start-up is noticed
// between the steps and ends the process with status 0.
int rdmain(void) {
    g_com.reset(new (std::nothrow) RD_COM_INFO{});
    g_pol.reset(new (std::nothrow) RDMAIN_POL_INFO{});
    g_sra.reset(new (std::nothrow) RDMAIN_SRA_INFO{});
    if (!g_com || !g_pol || !g_sra) return 1;
    rd_com_info_p = g_com.get();
    rd_pol_info_p = g_pol.get();
    rd_sra_info_p = g_sra.get();
    // 0 is a valid semaphore identifier, so the zeroed record would make rdmain_fini remove a
    // semaphore this process never opened.
    rd_com_info_p->sem_id = -1;
    // Blocked before any other thread exists, so that every thread inherits the block and
    // the stop request reaches its handler whichever thread the kernel picks.
    const bool signals_taken = cs::take_signals_in_one_thread({SIGUSR1}) == 0;
    if (signals_taken)
        cs::on_signal(SIGUSR1, [](int sig) {
            if (sig == SIGUSR1) rd_request_stop();
        });

    const LogSettings settings = read_log_settings();
    if (rd_get_installpath(rd_com_info_p) != 0) finish(1);
    char logdir[RD_INSTALL_PATH_LEN + 8];
    std::snprintf(logdir, sizeof logdir, "%s%s%s%s", rd_com_info_p->install_path, "/", "log", "/");
    if (rd_log_init("rd", &rd_com_info_p->log_hdl_p, static_cast<int>(rd_pol_info_p->log_level),
                    static_cast<int>(rd_pol_info_p->max_log_size), logdir) != 0) {
        // After a failed log start the handle is not to be used, and null keeps rdmain_fini from
        // logging through it or closing it.
        rd_com_info_p->log_hdl_p = nullptr;
        finish(1);
    }
    if (rdmain_init(settings, signals_taken) != 0) {
        RD_ERROR("rdmain_init failure. rdmain abend. ret_code = %d", 1);
        finish(1);
    }
    if (rdmain_create_shm() != 0) {
        RD_ERRNO("Shared memory create failure. rdmain abend. ");
        finish(1);
    }

    // No process id is known yet, and 1 makes rdmain_monitor_sraproc search by command path
    // instead of checking a remembered id.
    rd_sra_info_p->sra_status_flg = 1;
    // Each failed call has already made three attempts with two pauses of 5 seconds, so searches
    // without success repeat about every 70 seconds. The call also returns 0 when a stop
    // interrupts it, hence the test after the loop.
    while (rdmain_monitor_sraproc() != 0) {
        if (rd_wait_stop(std::chrono::seconds(60))) finish(0);
    }
    if (rd_stopping()) finish(0);
    // A flag that cannot be written is not fatal: after three attempts it is logged and start-up
    // goes on.
    for (int i = 0; i < 3 && !rd_stopping(); ++i) {
        if (rdmain_set_sra_flg(0) == 0) break;
        if (i == 2) RD_INFO("Failed in updating flag of SRA existing on shared memory.");
    }
    if (rd_stopping()) finish(0);
    rdmain_read_policy_file();
    if (rd_stopping()) finish(0);
    // Collection begins only after this standby, 600 seconds by default; a stop request cuts it
    // short.
    if (rd_wait_stop(std::chrono::seconds(rd_pol_info_p->main_control_standby))) finish(0);
    int created = 1;
    // Three attempts with 5 seconds between them and no pause after the last. The errno logged
    // below is the one rdmain_create_thread left behind.
    for (int i = 0; i < 3; ++i) {
        if ((created = rdmain_create_thread()) == 0) break;
        if (i < 2 && rd_wait_stop(std::chrono::seconds(5))) finish(0);
    }
    if (created != 0) {
        RD_ERROR("Data control thread recreate over. rdmain abend. ret_code = %d errno = %d", 1,
                 errno);
        finish(1);
    }
    if (rd_stopping()) finish(0);
    if (rdmain_loop() != 0) {
        RD_ERROR("rdmain_loop failure. rdmain abend. ret_code = %d", 1);
        finish(1);
    }
    RD_INFO("rdmain End.");
    finish(0);
}
