// The control daemon's side of the prediction daemon's shared record:
//   rdl_probe get                         rdl_get_resource_data once (repeat: N times)
//   rdl_probe elect NAME:CPU:MEM:CPUP:MEMP ...   rdl_get_suitable_node over the candidates
//   rdl_probe every SECONDS COUNT         a get every SECONDS, COUNT times, in one process:
//                                         the control daemon's resource-data thread
//   rdl_probe dump                        the record's fields, read without the semaphore
#include <sys/ipc.h>
#include <sys/shm.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxrdcom.h"
#include "moxrdl.h"

namespace {

// Returns the result of the last call only, so an earlier failure shows just in its printed line;
// a count of zero or less makes no call and returns 0. The pause comes before each call but the
// first: 3 calls 5 seconds apart take about 10 seconds, not 15.
int get(int times, int pause_s = 0) {
    int ret = 0;
    for (int i = 0; i < times; ++i) {
        if (i > 0 && pause_s > 0) sleep(static_cast<unsigned>(pause_s));
        // Zeroed anew each round, so that no figure of the previous round can appear in this one's
        // line.
        RDL_RSC_DATA_SRV d{};
        ret = rdl_get_resource_data(&d);
        std::printf("n=%d ret=%d use=%d cpu=%.2f mem=%.0f cpu_predict=%.2f mem_predict=%.0f\n", i,
                    ret, d.use, d.cpu_resource_data_average, d.memory_resource_data_average,
                    d.cpu_predict_data_average, d.memory_predict_data_average);
        // On a pipe or file stdout is block-buffered; without the flush a reader would not see the
        // lines while the loop sleeps.
        std::fflush(stdout);
    }
    return ret;
}

// The arguments are the candidates alone, and the targets are printed in the same order. A
// malformed candidate ends the run with 2 before any election.
int elect(int argc, char** argv) {
    RdlAllsrvBlock all = rdl_allsrv_alloc(argc);
    if (!all) return 2;
    for (int i = 0; i < argc; ++i) {
        RDL_RSC_DATA_ONE& e = all->data[i];
        // Preset, so that an entry the election leaves untouched prints as -1 and not as 0.
        e.target = -1;
        char name[256] = {};
        RDL_RSC_DATA_SRV& r = e.rscdata;
        // "a:10:2048:20:1024" converts five fields and passes; "a:10:2048" stops at three and is
        // refused, as is an empty name, since the bracket conversion needs at least one character.
        if (std::sscanf(argv[i], "%255[^:]:%lf:%lf:%lf:%lf", name, &r.cpu_resource_data_average,
                        &r.memory_resource_data_average, &r.cpu_predict_data_average,
                        &r.memory_predict_data_average) != 5) {
            std::fprintf(stderr, "bad candidate %s\n", argv[i]);
            return 2;
        }
        r.use = 1;
        std::memcpy(e.srvname, name, sizeof e.srvname);
    }
    const int ret = rdl_get_suitable_node(all.get());
    std::printf("ret=%d targets=", ret);
    for (int i = 0; i < argc; ++i) std::printf(" %d", all->data[i].target);
    std::printf("\n");
    return ret;
}

int dump() {
    RD_COM_INFO com{};
    if (rd_get_installpath(&com) != 0) return 1;
    const std::string file = std::string(com.install_path) + "/work/ipc/shmrd.key";
    const key_t key = ftok(file.c_str(), RD_IPC_PROJECT);
    // With flag 0 shmget only looks up an existing segment, so a dump never creates the record it
    // is meant to observe.
    const int id = key == -1 ? -1 : shmget(key, sizeof(RD_SH_MEM_INFO), 0);
    if (id == -1) {
        std::printf("no record\n");
        return 1;
    }
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return 1;
    RD_SH_MEM_INFO r{};
    // Copied out first, so that the segment can be detached before the fields are printed.
    std::memcpy(&r, at, sizeof r);
    shmdt(at);
    std::printf(
        "cpu_resource_data_average=%.2f\nmemory_resource_data_average=%.0f\n"
        "cpu_predict_data_average=%.6f\nmemory_predict_data_average=%.6f\n"
        "total_memory=%.0f\nresource_data_update_flg=%u\npredict_data_update_flg=%u\n"
        "sra_exist_flg=%d\nmoxrd_pid=%d\n",
        r.cpu_resource_data_average, r.memory_resource_data_average, r.cpu_predict_data_average,
        r.memory_predict_data_average, r.total_memory, r.resource_data_update_flg,
        r.predict_data_update_flg, r.sra_exist_flg, r.moxrd_pid);
    return 0;
}

}  // namespace

// The result becomes the exit status, of which the system keeps the low 8 bits: -1 is seen as 255.
// "every" takes the seconds first, while get() takes the count first, hence the swapped arguments.
int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    int ret = 2;
    if (what == "get")
        ret = get(argc > 2 ? std::atoi(argv[2]) : 1);
    else if (what == "every" && argc > 3)
        ret = get(std::atoi(argv[3]), std::atoi(argv[2]));
    else if (what == "elect" && argc > 2)
        ret = elect(argc - 2, argv + 2);
    else if (what == "dump")
        return dump();
    else {
        std::fprintf(stderr,
                     "usage: rdl_probe get [N] | elect NAME:CPU:MEM:CPUP:MEMP ... | dump\n");
        return 2;
    }
    rdl_term();
    return ret;
}
