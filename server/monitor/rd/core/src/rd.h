// moxrd: the prediction daemon's process-wide records, its two threads' shared words, the
// stop that every wait of both threads wakes on, and the trace helpers of module "rd".
//
//   rd_main.cpp      start-up, the wait for the agent, shutdown
//   rd_watch.cpp     the agent check, the main loop, the data thread and its watch
//   rd_data.cpp      the intake of one batch: sample store, current averages, history lines
//   rd_history.cpp   history file names, the month directories, packing and pruning
//   rd_analy.cpp     the ARIMA search and the predictions
//   rd_forecast.cpp  the publication of the predictions and the forecast file
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "moxrdcom.h"
#include "moxrdcomu.h"

#define RD_DATA_MAX 120

struct RDMAIN_POL_INFO {
    uint32_t log_level;
    uint32_t max_log_size;
    uint32_t main_control_standby;  // seconds from finding the agent to the first cycle
    int32_t get_data_interval;      // seconds between the starts of two data cycles
    uint32_t main_loop_interval;    // seconds between the starts of two main-loop passes
};

// Written by the main thread, read (and sra_reboot_flg cleared) by the data thread.
struct RDMAIN_SRA_INFO {
    std::atomic<uint32_t> sra_status_flg{0};  // 1 while the agent is considered absent
    std::atomic<uint32_t> sra_process_id{0};
    std::atomic<uint32_t> sra_reboot_flg{0};  // the agent came back under another id
};

// The sample store, owned by the data thread; entries 0 .. rd_cnt - 1, oldest first.
struct RD_DATA_INFO {
    struct tm tm[RD_DATA_MAX];
    double cpu_data[RD_DATA_MAX];       // CPU idle percentage
    uint64_t memory_data[RD_DATA_MAX];  // free memory, KB
    uint64_t total_memory;              // KB, of the newest sample
};

extern RD_COM_INFO* rd_com_info_p;
extern RDMAIN_POL_INFO* rd_pol_info_p;
extern RDMAIN_SRA_INFO* rd_sra_info_p;
extern RD_DATA_INFO* rd_data_info_p;
extern std::atomic<int> sigterm_flg;
extern int rd_cnt;      // -1 until the first batch was taken in
extern int failed_cnt;  // failed receives in a row

// The stop request (SIGUSR1): sets sigterm_flg and wakes every wait.
void rd_request_stop();
// Sleeps up to `limit`; true when a stop was requested (at once or meanwhile).
bool rd_wait_stop(std::chrono::milliseconds limit);
inline bool rd_stopping() {
    return sigterm_flg.load() != 0;
}

void rd_info_log_write(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void rd_error_log_write(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void rd_trace_log_write(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void rdmain_error_code_log_write(const char* file, int line, const char* func, const char* message);

#define RD_INFO(...) rd_info_log_write(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define RD_ERROR(...) rd_error_log_write(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define RD_TRACE(...) rd_trace_log_write(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define RD_ERRNO(msg) rdmain_error_code_log_write(__FILE__, __LINE__, __func__, msg)

// Shared record access under its semaphore; each returns 0 or 1 and logs nothing.
int rd_lock_and_attach(RD_SH_MEM_INFO** shm);
void rd_detach_and_release(RD_SH_MEM_INFO* shm);

// rd_main.cpp
int rdmain(void);
int rdmain_set_sra_flg(int value);
int rdmain_read_policy_file(void);
void rdmain_set_default(void);

// rd_watch.cpp
int rdmain_monitor_sraproc(void);
int rdmain_get_pid(void);
int rdmain_check_pid(void);
int rdmain_loop(void);
int rdmain_monitor_thread(void);
int rdmain_create_thread(void);
int rdmain_check_exist_thread(void);
int rdmain_check_create_thread(void);
void rdmain_join_thread(void);
void rddata_control(void);

// rd_data.cpp
int rddata_get_resource_data(void);

// rd_history.cpp
void rddata_create_file_name(char* out, size_t size, const RDCOMU_RECV_DATA* recv, int first,
                             int last);
int rddata_create_dir(const char* path);
int rddata_search_comp_dir(const char* histdir, const char* newdir, RD_COM_INFO* com);
int rddata_search_delete_dir(const char* histdir, RD_COM_INFO* com);
int rddata_selects_dir(const char* name);
int rddata_selects_zip(const char* name);
// The part of the month that holds `day`: first and last day (0 on a failed conversion).
int rddata_month_part(const struct tm& sample, int* first, int* last);
// One history line for a sample; false when the date could not be formatted.
int rddata_write_history(const RDCOMU_RECV_DATA& sample);
