// One analysis cycle: both series predicted, the averages of their first 10 predictions
// published in the shared record, and the 30 predictions written to the forecast file as
// utilisation and used memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rd_analy.h"

namespace {

// The analysis records are large (four arrays of 500 doubles): one per process, used by the
// data thread only.
RDANALY_DATA_INFO g_series;

// Limits a prediction to the range 0 to top: with top 100, a value of 104.2 becomes 100 and -3
// becomes 0.
double clamp(double value, double top) {
    // A prediction that is not a number counts as below the range.
    if (!(value >= 0)) return 0;
    if (value > top) return top;
    return value;
}

}  // namespace

// Returns 1 without touching the shared record when there are too few samples or an analysis
// fails. Once the averages are published the result is 0, even if the forecast file could not be
// written; that failure is only logged.
int rdanaly_start(void) {
    if (rd_cnt < RDANALY_MEASURE) {
        RD_INFO("The resource data number is less than necessary analysis number. data number = %d",
                rd_cnt);
        return 1;
    }
    const RD_DATA_INFO* store = rd_data_info_p;
    double cpu[RDANALY_PREDICT];
    double mem[RDANALY_PREDICT];

    // The same record serves both series, so the CPU predictions have to be copied into cpu before
    // the record is set up again for memory.
    rdanaly_init_data(&g_series);
    for (int i = 0; i < RDANALY_MEASURE; ++i) g_series.measure[i] = store->cpu_data[i];
    if (rdanaly_statistics_analyze(&g_series) != 0) {
        RD_ERROR("Failed in a statistical analysis of CPU data.");
        return 1;
    }
    double cpu_average = 0;
    for (int h = 0; h < RDANALY_PREDICT; ++h) cpu[h] = clamp(g_series.pre[h], 100);
    // Only the nearest 10 predictions enter the published average; the later ones go to the file
    // alone.
    for (int h = 0; h < 10; ++h) cpu_average += cpu[h];
    cpu_average /= 10;

    rdanaly_init_data(&g_series);
    for (int i = 0; i < RDANALY_MEASURE; ++i)
        g_series.measure[i] = static_cast<double>(store->memory_data[i]);
    if (rdanaly_statistics_analyze(&g_series) != 0) {
        RD_ERROR("Failed in a statistical analysis of memory data.");
        return 1;
    }
    const double total = static_cast<double>(store->total_memory);
    double mem_average = 0;
    // With the total as upper limit, the subtraction from total further down cannot go below zero,
    // which the unsigned conversion in rdanaly_output_file relies on.
    for (int h = 0; h < RDANALY_PREDICT; ++h) mem[h] = clamp(g_series.pre[h], total);
    for (int h = 0; h < 10; ++h) mem_average += mem[h];
    mem_average /= 10;

    // Both averages and the flag change under one hold of the semaphore, so a reader that takes it
    // too sees values of the same cycle.
    if (rd_get_sem(rd_com_info_p) != 0) {
        RD_ERRNO("Semaphore acquisition failure.");
        return 1;
    }
    RD_SH_MEM_INFO* shm = nullptr;
    if (rd_attach_shm(rd_com_info_p, &shm) != 0) {
        RD_ERRNO("Shared memory attach failure.");
        // The semaphore is given back on this path as well; keeping it would block the other users
        // of the shared record.
        rd_release_sem(rd_com_info_p);
        return 1;
    }
    shm->cpu_predict_data_average = cpu_average;
    shm->memory_predict_data_average = mem_average;
    shm->predict_data_update_flg = 0;
    rd_detach_shm(shm);
    rd_release_sem(rd_com_info_p);

    double util[RDANALY_PREDICT];
    double used[RDANALY_PREDICT];
    // The predicted series count what is unused, so they are turned round here: a prediction of 30
    // becomes a utilisation of 70.
    for (int h = 0; h < RDANALY_PREDICT; ++h) {
        util[h] = 100 - cpu[h];
        used[h] = total - mem[h];
    }
    if (const int ret = rdanaly_output_file(util, used, total); ret != 0)
        RD_ERROR("rdanaly_output_file() return error. ret = %d", ret);
    return 0;
}

int rdanaly_output_file(const double* cpu_util, const double* mem_used, double total) {
    const RD_DATA_INFO* store = rd_data_info_p;
    // The two newest samples stand at the end of the array. They are copied because mktime
    // normalises the structure it is given.
    struct tm newest = store->tm[RD_DATA_MAX - 1];
    struct tm before = store->tm[RD_DATA_MAX - 2];
    const time_t t1 = mktime(&newest);
    const time_t t0 = mktime(&before);
    time_t base = 0;
    time_t step = 0;
    // The distance between the last two samples sets the spacing of the rows. Samples at 12:00:00
    // and 12:01:00 give a step of 60 seconds and a first row at 12:02:00. If a time cannot be
    // converted or the two run backwards, the current time and the configured interval are used
    // instead.
    if (t1 == -1 || t0 == -1 || t1 < t0) {
        base = time(nullptr);
        step = rd_pol_info_p->get_data_interval;
    } else {
        base = t1;
        step = t1 - t0;
    }
    char path[RD_INSTALL_PATH_LEN + 64];
    std::snprintf(path, sizeof path, "%s%s%s%s%s", rd_com_info_p->install_path, "/", "perf/system",
                  "/", "statistical_analyze_list.csv");
    // Opening for writing empties the file, so it holds the forecast of one cycle only.
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        RD_ERROR("Statistic analysis data file open failure.file=%s, errno=%d", path, errno);
        return 1;
    }
    if (std::fprintf(f, "%s,%s,%s,%s\n", "DateTime", "CPU_Utilization(%)", "Memory_CurrentSize(KB)",
                     "Memory_TotalSize(KB)") < 0) {
        RD_ERROR("Statistic analysis data file write failure.file=%s, errno=%d", path, errno);
        std::fclose(f);
        return 1;
    }
    for (int h = 1; h <= RDANALY_PREDICT; ++h) {
        // A row whose time cannot be formatted is still written, with "-" in the time column, so
        // the number of rows does not change.
        char when[32] = "-";
        struct tm at {};
        if (rdanaly_localtime(base + h * step, &at) == 0) {
            if (std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &at) == 0)
                std::snprintf(when, sizeof when, "-");
        }
        const auto used = static_cast<unsigned long long>(mem_used[h - 1]);
        const auto all = static_cast<unsigned long long>(total);
        if (std::fprintf(f, "%s,%6.2f,%llu,%llu\n", when, cpu_util[h - 1], used, all) < 0) {
            RD_ERROR("Statistic analysis data file write failure.data=%s,%6.2f,%llu,%llu errno=%d",
                     when, cpu_util[h - 1], used, all, errno);
            std::fclose(f);
            return 1;
        }
    }
    std::fclose(f);
    return 0;
}
