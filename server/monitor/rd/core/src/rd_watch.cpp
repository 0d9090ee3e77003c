// The main loop's watch over the system-resource agent (found by its full command path) and
// over the data thread, and the data thread's cycle.
#include <cerrno>
#include <cstring>
#include <string>

#include "cs_worker.h"
#include "rd.h"
#include "rd_analy.h"

namespace {

cs::Worker g_data_thread;
// Written by the data thread and read by the main one, hence atomic. It is true whenever no data
// thread is running.
std::atomic<bool> g_data_ended{true};
bool g_data_created = false;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Sleeps the rest of `period` measured from `start`; true on a stop request.
bool sleep_rest(std::chrono::steady_clock::time_point start, std::chrono::seconds period) {
    // The time the work took is taken off the period: 12 seconds of work in a period of 60 leave
    // 48 to sleep. Work that overran the period is followed by the next pass at once.
    const auto left = period - since(start);
    if (left <= std::chrono::milliseconds(0)) return rd_stopping();
    return rd_wait_stop(left);
}

// Writes the agent flag, up to three attempts ending early on a stop request.
bool write_agent_flag(int value) {
    for (int i = 0; i < 3 && !rd_stopping(); ++i)
        if (rdmain_set_sra_flg(value) == 0) return true;
    if (!rd_stopping()) RD_INFO("Failed in updating flag of SRA existing on shared memory.");
    return false;
}

}  // namespace

// Reads the process table in blocks of 40 and compares the whole command text, so the agent
// started with extra arguments or from another path does not match. 0 means not found.
int rdmain_get_pid(void) {
    char path[RD_INSTALL_PATH_LEN + 64];
    std::snprintf(path, sizeof path, "%s%s%s%s%s", rd_com_info_p->install_path, "/", "ha/sra/bin",
                  "/", "moxsrad");
    pst_status run[40];
    int index = 0;
    while (true) {
        const int n = pstat_getproc(run, sizeof run[0], 40, index);
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i)
            if (std::strcmp(run[i].pst_cmd, path) == 0) return run[i].pst_pid;
        // The next block starts after the table index of the last entry, not after a count,
        // because the indexes may have gaps.
        index = static_cast<int>(run[n - 1].pst_idx) + 1;
    }
}

// Asks only for the remembered process, which spares the walk through the whole table; 0 means
// that it is gone or was never known.
int rdmain_check_pid(void) {
    pst_status st{};
    const int pid = static_cast<int>(rd_sra_info_p->sra_process_id.load());
    if (pid <= 0 || pstat_getproc(&st, sizeof st, 0, pid) != 1) return 0;
    return st.pst_pid;
}

// Returns 1 only after three attempts without success. A stop during a pause also gives 0, so
// callers have to test for it before they take 0 as agent found.
int rdmain_monitor_sraproc(void) {
    int found = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        found = rd_sra_info_p->sra_status_flg == 1 ? rdmain_get_pid() : rdmain_check_pid();
        if (found != 0) break;
        if (attempt < 2 && rd_wait_stop(std::chrono::seconds(5))) return 0;
    }
    if (found == 0) {
        RD_ERROR("SRA pid get retry over. rdmain_monitor_sraproc abend.");
        // Makes the next call search by path, and makes the data thread leave its loop.
        rd_sra_info_p->sra_status_flg = 1;
        return 1;
    }
    rd_sra_info_p->sra_status_flg = 0;
    const auto pid = static_cast<uint32_t>(found);
    // The first id found is simply stored. A different id later means that the agent was
    // restarted, which the reboot flag passes on.
    if (rd_sra_info_p->sra_process_id == 0) {
        rd_sra_info_p->sra_process_id = pid;
    } else if (rd_sra_info_p->sra_process_id != pid) {
        rd_sra_info_p->sra_process_id = pid;
        rd_sra_info_p->sra_reboot_flg = 1;
    }
    return 0;
}

// 1 means that no data thread is running, either because none was created or because the last one
// ended.
int rdmain_check_exist_thread(void) {
    return !g_data_created || g_data_ended.load() ? 1 : 0;
}

int rdmain_check_create_thread(void) {
    return g_data_created ? 0 : 1;
}

void rdmain_join_thread(void) {
    g_data_thread.join();
}

int rdmain_create_thread(void) {
    // The thread that ended is joined before its owner starts the next one.
    g_data_thread.join();
    // Cleared before the start: a thread that ends at once sets it to true, and clearing it
    // afterwards would hide that end.
    g_data_ended = false;
    const int ret = g_data_thread.start([](cs::Worker&) {
        rddata_control();
        g_data_ended = true;
    });
    if (ret != 0) {
        g_data_ended = true;
        // The start reports its error as a return value; callers log errno.
        errno = ret;
        return 1;
    }
    g_data_created = true;
    return 0;
}

// Starts a new data thread when the last one has ended, for example after an agent outage. A stop
// during a pause counts as success, since rdmain_loop tests for it next.
int rdmain_monitor_thread(void) {
    if (rdmain_check_exist_thread() == 0) return 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (rdmain_create_thread() == 0) return 0;
        if (attempt < 2 && rd_wait_stop(std::chrono::seconds(5))) return 0;
    }
    RD_ERROR(
        "Data control thread recreate over. rdmain_monitor_thread abend. ret_code = %d "
        "errno = %d",
        1, errno);
    return 1;
}

int rdmain_loop(void) {
    RD_INFO("rdmain_loop Start.");
    // Changes only after a successful write, so a flag that could not be written is tried again on
    // the next pass, and an unchanged state costs no access to the shared record.
    bool present = true;  // the last agent state written to the shared record
    while (true) {
        const auto start = std::chrono::steady_clock::now();
        if (rdmain_monitor_sraproc() == 0 && !rd_stopping()) {
            if (rdmain_monitor_thread() != 0) {
                RD_ERROR("rdmain_monitor_thread failure. rdmain_loop abend. ret_code = %d", 1);
                return 1;
            }
            if (!present && write_agent_flag(0)) present = true;
        } else if (!rd_stopping()) {
            if (present && write_agent_flag(1)) present = false;
        }
        if (rd_stopping()) break;
        if (sleep_rest(start, std::chrono::seconds(rd_pol_info_p->main_loop_interval))) break;
    }
    RD_INFO("rdmain_loop End.");
    return 0;
}

// Each data thread owns a fresh sample store and publishes it through rd_data_info_p for the
// functions it calls. The loop ends on a stop request or when the main thread marks the agent as
// gone.
void rddata_control(void) {
    std::unique_ptr<RD_DATA_INFO> store(new (std::nothrow) RD_DATA_INFO{});
    if (!store) {
        RD_ERROR("RD_DATA_INFO malloc failure. rddata_control abend.");
        return;
    }
    rd_data_info_p = store.get();
    // The new store is empty, so counting starts again and rdanaly_start makes no forecast until
    // RDANALY_MEASURE samples have come in.
    if (rd_cnt >= 0) rd_cnt = 0;
    RD_INFO("rddata_control Start.");
    int ret = 0;
    while (true) {
        if (rd_sra_info_p->sra_status_flg == 1) {
            RD_ERROR("SRA stop. rddata_control abend. ret_code = %d", ret);
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        ret = rddata_get_resource_data();
        // Analysis runs only after a new sample. Its result is not used, so a failed forecast does
        // not end collection.
        if (ret == 0) rdanaly_start();
        if (rd_stopping()) break;
        if (sleep_rest(start, std::chrono::seconds(rd_pol_info_p->get_data_interval))) break;
    }
    RD_INFO("rddata_control End.");
    // Cleared before the store is freed on return, so that the pointer does not outlive it.
    rd_data_info_p = nullptr;
}
