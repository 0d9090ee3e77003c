// Reading this server's figures from moxrd's shared record: the semaphore and segment ids
// are obtained at the first read and kept; when the daemon restarted and the kept ids name
// removed objects (EINVAL, EIDRM), they are obtained again once within the same call, so a
// reader that outlives the daemon reads again as soon as the new one runs.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rdl_local.h"

namespace {

// Holds the key, the semaphore id and the segment id between calls; the two flags below tell which
// of the ids may be used.
RD_COM_INFO g_ipc{};
// Whether the ids were obtained (an id of 0 is a valid id).
bool g_sem_obtained = false;
bool g_shm_obtained = false;
// The sra_exist_flg seen by the previous read, kept so that the change from 1 back to 0 can be
// logged.
int32_t g_old_sra_chflg = 0;
// Non-null only between a successful attach and rdl_get_resource_fini; the segment is mapped anew
// for each read.
RD_SH_MEM_INFO* g_attached = nullptr;
// The resource-data thread is the only reader in the control daemon; the lock keeps a
// probe's or a test's second thread from mixing the kept ids up.
std::mutex g_read_mutex;

bool stale(int error) {
    return error == EINVAL || error == EIDRM;
}

// ftok derives the key from the key file's identity and the project number, so the file must
// exist, and both ends must use the same file and number to meet at the same objects.
int obtain_key() {
    char path[RD_INSTALL_PATH_LEN + 32];
    if (rd_get_installpath(&g_ipc) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/%s/%s", g_ipc.install_path, RD_IPC_DIR, RD_IPC_KEY_FILE);
    const key_t key = ftok(path, RD_IPC_PROJECT);
    if (key == -1) return -1;
    g_ipc.key = static_cast<int32_t>(key);
    return 0;
}

// On success the semaphore is held, and the caller must give it back through rdl_get_resource_fini
// or rd_release_sem. SEM_UNDO in the wrapper lets the kernel return it if the process dies first.
int open_sem_once() {
    if (!g_sem_obtained) {
        if (obtain_key() != 0) {
            RDL_ERRNO("ftok failure. rdl_open_sem abend. ");
            return 1;
        }
        // IPC_EXCL makes an existing semaphore show up as EEXIST, which is logged before the
        // semaphore is opened without the create flags.
        int id = semget(g_ipc.key, 1, IPC_CREAT | IPC_EXCL | 0660);
        if (id == -1 && errno == EEXIST) {
            RDL_ERROR("Semaphore exists. The existing semaphore is used. key = %d", g_ipc.key);
            id = semget(g_ipc.key, 1, 0660);
        }
        if (id == -1) {
            RDL_ERRNO("semget failure. rdl_open_sem abend. ");
            return 1;
        }
        g_ipc.sem_id = id;
        g_sem_obtained = true;
    }
    errno = 0;
    if (rd_get_sem(&g_ipc) != 0) {
        const int error = errno;
        RDL_ERRNO("rd_get_sem failure. rdl_open_sem abend. ");
        errno = error;
        return 1;
    }
    return 0;
}

// Relies on the key that open_sem_once stored, so the semaphore has to be opened first.
int attach_once() {
    if (!g_shm_obtained) {
        // Without IPC_CREAT a missing segment is an error: a reader does not make an empty record
        // of its own.
        const int id = shmget(g_ipc.key, sizeof(RD_SH_MEM_INFO), 0660);
        if (id == -1) {
            RDL_ERRNO("shmget failure. rdl_attach_shm abend. ");
            return 1;
        }
        g_ipc.shm_id = static_cast<uint32_t>(id);
        g_shm_obtained = true;
    }
    if (rd_attach_shm(&g_ipc, &g_attached) != 0) {
        const int error = errno;
        // A failed shmat yields the address -1, not null. Clearing it keeps rdl_get_resource_fini
        // from detaching an address that was never mapped.
        g_attached = nullptr;
        RDL_ERRNO("rd_attach_shm failure. rdl_attach_shm abend. ");
        errno = error;
        return 1;
    }
    return 0;
}

void end_lines(int use) {
    RDL_INFO("use flag is %d", use);
    RDL_INFO("rdl_get_resource_data End.");
}

}  // namespace

// Both ids are forgotten on a stale semaphore, since the segment id came from the same earlier
// daemon. The second attempt is the last, so a lasting error cannot loop.
int rdl_open_sem(void) {
    if (open_sem_once() == 0) return 0;
    if (!stale(errno)) return 1;
    g_sem_obtained = false;
    g_shm_obtained = false;
    return open_sem_once();
}

int rdl_attach_shm(void) {
    if (attach_once() == 0) return 0;
    if (!stale(errno)) return 1;
    // The daemon's new segment: its key stays, as it comes from the same key file.
    g_shm_obtained = false;
    return attach_once();
}

// Detaches before releasing, so the record is no longer mapped here when the next holder gets the
// semaphore.
int rdl_get_resource_fini(void) {
    if (g_attached != nullptr) rd_detach_shm(g_attached);
    g_attached = nullptr;
    rd_release_sem(&g_ipc);
    return 0;
}

// The count 0 asks pstat_getproc for a lookup by id, where 1 means found. The whole command text
// is compared, so "moxrd" followed by arguments does not match; the name check also rejects
// another process that took over the id.
int rdl_check_process(int pid) {
    pst_status st{};
    if (pstat_getproc(&st, sizeof st, 0, pid) != 1) return 1;
    return std::strcmp(st.pst_cmd, "moxrd") == 0 ? 0 : 1;
}

// The current value is judged first. For CPU, 45 with a prediction of 120 gives -1, while 101
// gives 1 whatever the prediction; limit counts for memory only.
int rdl_data_check(int type, double current, double predicted, double limit) {
    double top = 0;
    if (type == 1)
        top = 100;
    else if (type == 0)
        top = limit;
    else
        return 1;
    // Written so that a value that is not a number fails too.
    if (!(current >= 0 && current <= top)) return 1;
    if (!(predicted >= 0 && predicted <= top)) return -1;
    return 0;
}

int rdl_get_resource_data(RDL_RSC_DATA_SRV* res_data_srv_p) {
    if (res_data_srv_p == nullptr) return 1;
    // Cleared before the first step that can fail, so each early return leaves the record marked
    // as not valid.
    res_data_srv_p->use = 0;
    if (rdl_ensure_init() != 0) return 1;
    // Taken after rdl_ensure_init has let go of its own lock, and held to the end, as the ids and
    // the mapping are shared by all threads.
    std::lock_guard lock(g_read_mutex);
    RDL_INFO("rdl_get_resource_data Start.");
    if (rdl_open_sem() != 0) {
        RDL_ERROR("rdl_open_sem failure. rdl_get_resource_data abend. ret = %d", 1);
        end_lines(0);
        return 1;
    }
    if (rdl_attach_shm() != 0) {
        RDL_ERROR("rdl_attach_shm failure. rdl_get_resource_data abend. ret = %d", 1);
        RDL_INFO("use flga is %d", 0);
        RDL_INFO("rdl_get_resource_data End.");
        rd_release_sem(&g_ipc);
        return 1;
    }
    RD_SH_MEM_INFO* shm = g_attached;
    // From here on the segment is mapped and the semaphore held, so a failing exit has to go
    // through this.
    auto fail = [&] {
        rdl_get_resource_fini();
        end_lines(0);
        return 1;
    };
    if (shm->sra_exist_flg == 0 && g_old_sra_chflg == 1)
        RDL_INFO("SRA process status changed. flag = %d", shm->sra_exist_flg);
    g_old_sra_chflg = shm->sra_exist_flg;
    if (shm->sra_exist_flg == 1) return fail();

    bool alive = false;
    // Up to three lookups without a pause, ending at the first that finds the daemon.
    for (int i = 0; i < 3 && !alive; ++i) alive = rdl_check_process(shm->moxrd_pid) == 0;
    if (!alive) {
        // Written into the shared record, so later reads fail at the flag test above without
        // looking for the process, until the flag is changed.
        shm->sra_exist_flg = 1;
        RDL_ERROR("moxrd process dose not exist.");
        return fail();
    }

    // The flag changes only the log line: figures already read once are handed out again.
    if (shm->resource_data_update_flg == 0) {
        RDL_INFO("Resource data has been updated.");
    } else {
        RDL_INFO("Resource update flg NON_UPDATE.");
        RDL_INFO("Resource data has not been updated. Set last data.");
    }
    res_data_srv_p->cpu_resource_data_average = shm->cpu_resource_data_average;
    res_data_srv_p->memory_resource_data_average = shm->memory_resource_data_average;
    shm->resource_data_update_flg = 1;
    const double limit = shm->total_memory;

    bool no_prediction = false;
    int cpu_check = 0;
    int mem_check = 0;
    // A prediction, unlike the current figures, is used once. After the flag is set to 1 below,
    // the next read reports 0 for both predictions until the flag is 0 again.
    if (shm->predict_data_update_flg == 0) {
        RDL_INFO("Predict data has been updated.");
        res_data_srv_p->cpu_predict_data_average = shm->cpu_predict_data_average;
        cpu_check = rdl_data_check(1, res_data_srv_p->cpu_resource_data_average,
                                   res_data_srv_p->cpu_predict_data_average, 0);
        if (cpu_check != 1) {
            res_data_srv_p->memory_predict_data_average = shm->memory_predict_data_average;
            mem_check = rdl_data_check(0, res_data_srv_p->memory_resource_data_average,
                                       res_data_srv_p->memory_predict_data_average, limit);
        }
        if (cpu_check != 1 && mem_check != 1) {
            // One prediction out of range discards both, so a record never carries half a
            // prediction. The current figures stay valid and the call still succeeds.
            if (cpu_check == -1 || mem_check == -1) {
                res_data_srv_p->cpu_predict_data_average = 0;
                res_data_srv_p->memory_predict_data_average = 0;
                no_prediction = true;
            }
            // Not reached when a current figure is out of range, so the prediction remains unread
            // for the next call.
            shm->predict_data_update_flg = 1;
        }
    } else {
        res_data_srv_p->cpu_predict_data_average = 0;
        res_data_srv_p->memory_predict_data_average = 0;
        no_prediction = true;
        // The 0 passed as prediction is within range, so only the current value can fail here.
        cpu_check = rdl_data_check(1, res_data_srv_p->cpu_resource_data_average, 0, 0);
        if (cpu_check != 1)
            mem_check = rdl_data_check(0, res_data_srv_p->memory_resource_data_average, 0, limit);
    }
    if (cpu_check == 1 || mem_check == 1) {
        if (cpu_check == 1)
            RDL_ERROR("CPU data failure. rdl_get_resource_data abend. ret_code = %d", 1);
        else
            RDL_ERROR("Memory data failure. rdl_get_resource_data abend. ret_code = %d", 1);
        *res_data_srv_p = RDL_RSC_DATA_SRV{};
        return fail();
    }

    res_data_srv_p->use = 1;
    if (no_prediction) RDL_INFO("Predict_data not set.");
    // The figures are already copied, so the semaphore is given back before the result is logged.
    rdl_get_resource_fini();
    RDL_INFO("use flag is %d", res_data_srv_p->use);
    RDL_INFO("res_data_srv_p->cpu_resource_data_average = %f",
             res_data_srv_p->cpu_resource_data_average);
    RDL_INFO("res_data_srv_p->memory_resource_data_average = %f",
             res_data_srv_p->memory_resource_data_average);
    RDL_INFO("res_data_srv_p->cpu_predict_data_average = %f",
             res_data_srv_p->cpu_predict_data_average);
    RDL_INFO("res_data_srv_p->memory_predict_data_average = %f",
             res_data_srv_p->memory_predict_data_average);
    RDL_INFO("rdl_get_resource_data End.");
    return 0;
}
