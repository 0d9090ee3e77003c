// The intake of one batch: the samples received since the last cycle go into the store of
// the newest 120, the current averages into the shared record, and every sample into the
// usage history.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "rd.h"

// Takes one received batch through parsing, the sample store, the shared averages and the history,
// in that order. rddata_get_resource_data runs the sequence and returns 1 at the first step that
// fails, keeping what earlier steps did. rd_cnt and failed_cnt carry state between cycles: the
// first says how much of the store is filled, the second decides whether older samples still
// count.
int rd_cnt = -1;
int failed_cnt = 1;

namespace {

void clear_store() {
    // Sets the count to 0 rather than -1, so the next batch is stored and not dropped as a first
    // one.
    std::memset(rd_data_info_p, 0, sizeof *rd_data_info_p);
    RD_INFO("store data clear.");
    rd_cnt = 0;
}

// Needs rd_cnt between 0 and RD_DATA_MAX - 1; store_batch makes the room beforehand.
void store_one(const RDCOMU_RECV_DATA& r, double idle) {
    RD_DATA_INFO& s = *rd_data_info_p;
    s.tm[rd_cnt] = r.datetime;
    s.cpu_data[rd_cnt] = idle;
    s.memory_data[rd_cnt] = r.sys_mem_free;
    s.total_memory = r.sys_mem_total;
    ++rd_cnt;
}

void store_batch(const RDCOMU_RECV_DATA* recv, const double* idle, int num) {
    // After ten or more failed receives the old samples are dropped and only the newest of this
    // batch starts the store again.
    if (failed_cnt >= 10) {
        clear_store();
        store_one(recv[num - 1], idle[num - 1]);
        return;
    }
    int first = 0;
    if (num > RD_DATA_MAX) first = num - RD_DATA_MAX;
    const int taken = num - first;
    // With 118 stored and 5 new, excess is 3: the oldest 3 go, 115 move down and the store ends at
    // 120. A batch of 130 skips its first 10 and replaces everything, as keep becomes 0.
    const int excess = rd_cnt + taken - RD_DATA_MAX;
    if (excess > 0) {
        RD_DATA_INFO& s = *rd_data_info_p;
        const int keep = rd_cnt - excess;
        std::memmove(s.tm, s.tm + excess, sizeof s.tm[0] * static_cast<size_t>(keep));
        std::memmove(s.cpu_data, s.cpu_data + excess,
                     sizeof s.cpu_data[0] * static_cast<size_t>(keep));
        std::memmove(s.memory_data, s.memory_data + excess,
                     sizeof s.memory_data[0] * static_cast<size_t>(keep));
        rd_cnt = keep;
    }
    for (int i = first; i < num; ++i) store_one(recv[i], idle[i]);
}

}  // namespace

int rddata_get_resource_data(void) {
    const int ret = rdcomu_recv();
    if (RDCOMU_CODE(ret) == 1 || RDCOMU_CODE(ret) == 5) {
        if (RDCOMU_CODE(ret) == 1)
            RD_INFO("rdcomu_recv failure. rddata_get_resource_data_abend. errno = %d",
                    RDCOMU_ERRNO(ret));
        else
            RD_INFO("rdcomu_recv failure. Read timeout. rddata_get_resource_data_abend. errno = %d",
                    RDCOMU_ERRNO(ret));
        // Only a failed or timed-out receive counts here; an empty batch or a parse failure
        // returns 1 without raising the count.
        ++failed_cnt;
        return 1;
    }
    if (rd_stopping()) return 1;
    const int num = static_cast<int>(rdcomu_get_data_num());
    if (num == 0) {
        RD_INFO("rdcomu_get_data_num failure. rddata_get_resource_data abend.data_num = 0");
        return 1;
    }
    RD_INFO("data_num = %d", num);
    const auto count = static_cast<size_t>(num);
    std::unique_ptr<RDCOMU_RECV_DATA[]> recv(new (std::nothrow) RDCOMU_RECV_DATA[count]{});
    if (!recv) {
        RD_ERROR("RDCOMU_RECV_DATA malloc failure. rddata_get_resource_data abend.");
        return 1;
    }
    if (const int parsed = rdcomu_get_data(recv.get(), num); RDCOMU_CODE(parsed) == 1) {
        RD_ERROR("rdcomu_get_data failure. rddata_get_resource_data abend. errno = %d",
                 RDCOMU_ERRNO(parsed));
        return 1;
    }
    // The batch has already been taken from the receiver, so returning here discards it. If the
    // reboot flag is also set, it stays set and the next parsed batch is discarded too.
    if (rd_cnt == -1) {
        rd_cnt = 0;
        RD_INFO("rddate_get_resource_data first start. pipe data dumped.");
        return 0;
    }
    if (rd_sra_info_p->sra_reboot_flg.load() == 1) {
        clear_store();
        rd_sra_info_p->sra_reboot_flg = 0;
        RD_INFO("rddate_get_resource_data SRA Reboot. pipe data dumped.");
        return 0;
    }
    std::unique_ptr<double[]> idle(new (std::nothrow) double[count]{});
    std::unique_ptr<uint64_t[]> used(new (std::nothrow) uint64_t[count]{});
    if (!idle || !used) {
        RD_ERROR("data_set malloc failure. rddata_get_resource_data abend.");
        return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        idle[i] = 100 - recv[i].sys_cpu_util;
        // A free figure above the total (a writer's fault) reads as nothing used.
        used[i] = recv[i].sys_mem_total >= recv[i].sys_mem_free
                      ? recv[i].sys_mem_total - recv[i].sys_mem_free
                      : 0;
        RD_INFO("CPU_Utilization = %.2f(%%)", recv[i].sys_cpu_util);
        RD_INFO("Memory_CurrentSize = %llu(KB)", static_cast<unsigned long long>(used[i]));
        RD_INFO("Memory_TotalSize = %llu(KB)",
                static_cast<unsigned long long>(recv[i].sys_mem_total));
    }
    store_batch(recv.get(), idle.get(), num);

    double cpu_average = 0;
    double mem_average = 0;
    // With fewer than 10 samples, or after 5 or more failed receives, the averages go out as 0.
    // The CPU figure averages idle percentages: a steady load of 25.5 gives 74.5.
    if (rd_cnt >= 10 && failed_cnt <= 4) {
        for (int i = rd_cnt - 10; i < rd_cnt; ++i) {
            cpu_average += rd_data_info_p->cpu_data[i];
            mem_average += static_cast<double>(rd_data_info_p->memory_data[i]);
        }
        cpu_average /= 10;
        mem_average /= 10;
    }
    RD_INFO("CPU_Average = %.2f(%%)", cpu_average);
    RD_INFO("Memory_Average = %.0f(KB)", mem_average);

    // The semaphore is held from before the attach until after the detach, so the record is
    // touched only under it; a failed attach must release it too.
    if (rd_get_sem(rd_com_info_p) != 0) {
        RD_ERRNO("Semaphore get failure. rddata_get_resource_data abend. ");
        return 1;
    }
    RD_SH_MEM_INFO* shm = nullptr;
    if (rd_attach_shm(rd_com_info_p, &shm) != 0) {
        rd_release_sem(rd_com_info_p);
        RD_ERRNO("Shared memory get failure. rddata_get_resource_data abend. ");
        return 1;
    }
    shm->cpu_resource_data_average = cpu_average;
    shm->memory_resource_data_average = mem_average;
    shm->total_memory = static_cast<double>(recv[0].sys_mem_total);
    shm->resource_data_update_flg = 0;
    rd_detach_shm(shm);
    rd_release_sem(rd_com_info_p);
    // Reset only after the averages are published, since store_batch and the average test above
    // need the old count.
    failed_cnt = 0;

    // Runs after the semaphore is released, so file work does not hold up its other users. It
    // covers the whole batch, even samples the store skipped; a failure ends the loop but leaves
    // the store and averages updated.
    for (size_t i = 0; i < count; ++i)
        if (rddata_write_history(recv[i]) != 0) return 1;
    return 0;
}
