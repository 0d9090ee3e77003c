// The link to the outside notification library: loading it and its four entry points, the
// calls as this system makes them (one at a time, under gvuloapimutex), and the three kinds
// of child thread that use them: the message-polling thread, the internal monitor thread
// that applies each queued message, and one status-polling thread per monitor.
//
// Nothing the library writes is trusted: every text field of a record it filled is cut at
// its last byte before it is read.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mm.h"

namespace {

// The changed-monitor list of a thread: one entry per outside-service monitor and a null.
std::unique_ptr<MM_MRWCONF_INFO* []> new_list() {
    return std::unique_ptr<MM_MRWCONF_INFO*[]>(
        new (std::nothrow) MM_MRWCONF_INFO*[static_cast<std::size_t>(gvulotypeinfo.confnum) + 1]());
}

void clear_list(MM_MRWCONF_INFO** list) {
    for (int i = 0; i <= gvulotypeinfo.confnum; ++i) list[i] = nullptr;
}

}  // namespace

void mm_vulo_category(uint32_t v_type, char out[32]) {
    for (int i = 0; i < gvulotypeinfo.typenum; ++i) {
        if (static_cast<uint32_t>(gvulotypeinfo.ptype[i].objtype) == v_type) {
            std::snprintf(out, 32, "%.31s", gvulotypeinfo.ptype[i].object);
            return;
        }
    }
    std::snprintf(out, 32, "%s", "-");
}

int mm_getvulofunction(void) {
    const MM_VULO_POLICY_INFO& v = gmmpol.vuloinfo;
    gvulofunc.lhdl = dlopen(v.path, RTLD_LAZY);
    if (gvulofunc.lhdl == nullptr) {
        MMLOG(1, "dlopen() failed.(%s)", dlerror());
        return MM_ERR_LIB;
    }
    void* sym = dlsym(gvulofunc.lhdl, v.regfuncname);
    if (sym == nullptr) {
        MMLOG(1, "dlsym(reg) failed.(%s)", dlerror());
        return MM_ERR_LIB;
    }
    gvulofunc.regfunc = reinterpret_cast<mm_regfunc_t>(sym);
    if ((sym = dlsym(gvulofunc.lhdl, v.unregfuncname)) == nullptr) {
        MMLOG(1, "dlsym(unreg) failed.(%s)", dlerror());
        return MM_ERR_LIB;
    }
    gvulofunc.unregfunc = reinterpret_cast<mm_unregfunc_t>(sym);
    if ((sym = dlsym(gvulofunc.lhdl, v.getfuncname)) == nullptr) {
        MMLOG(1, "dlsym(get) failed.(%s)", dlerror());
        return MM_ERR_LIB;
    }
    gvulofunc.getfunc = reinterpret_cast<mm_getfunc_t>(sym);
    if ((sym = dlsym(gvulofunc.lhdl, v.statfuncname)) == nullptr) {
        MMLOG(1, "dlsym(stat) failed.(%s)", dlerror());
        return MM_ERR_LIB;
    }
    gvulofunc.statfunc = reinterpret_cast<mm_statfunc_t>(sym);
    return 0;
}

void mm_closevulofunction(void) {
    if (gvulofunc.lhdl != nullptr) dlclose(gvulofunc.lhdl);
    gvulofunc = MM_VULO_FUNC_INFO{};
}

int mm_vulo_queue_register(void) {
    const char* name = gmmpol.vuloinfo.regfuncname;
    if (gvulofunc.regfunc == nullptr) {
        MMLOG(8, "not dlopen %s().", name);
        return MM_ERR_VULO;
    }
    const int key = gmmpol.vuloinfo.keyid;
    const int ret = gvulofunc.regfunc(key);
    const int err = errno;
    if (ret == 0) {
        MMLOG(8, "%s(key=%d) success.", name, key);
        return 0;
    }
    if (ret == -1) {
        MMLOG(1, "%s(key=%d) invalid arg.(ret=%d,err=%d)", name, key, ret, err);
    } else {
        MMLOG(1, "%s(key=%d) failed.(ret=%d,err=%d)", name, key, ret, err);
    }
    return MM_ERR_VULO;
}

int mm_vulo_queue_unregister(void) {
    const char* name = gmmpol.vuloinfo.unregfuncname;
    if (gvulofunc.unregfunc == nullptr) {
        MMLOG(8, "not dlopen %s().", name);
        return MM_ERR_VULO;
    }
    const int ret = gvulofunc.unregfunc();
    const int err = errno;
    if (ret == 0) {
        MMLOG(8, "%s() success.", name);
        return 0;
    }
    MMLOG(1, "%s() failed.(ret=%d,err=%d)", name, ret, err);
    return MM_ERR_VULO;
}

int mm_vulo_message_get(vulo_event_info_t* info, int* libret) {
    const char* name = gmmpol.vuloinfo.getfuncname;
    if (gvulofunc.getfunc == nullptr) {
        MMLOG(8, "not dlopen %s().", name);
        return MM_ERR_VULO;
    }
    pthread_mutex_lock(&gvuloapimutex);
    const int ret = gvulofunc.getfunc(info, 0);
    const int err = errno;
    pthread_mutex_unlock(&gvuloapimutex);
    mm_vulo_terminate(info);
    *libret = ret;
    if (ret == -2) return 0;
    if (ret == 0) {
        MMLOG(8, "%s() success.", name);
        return 0;
    }
    if (ret == -1) {
        MMLOG(1, "%s() invalid arg.(ret=%d,err=%d)", name, ret, err);
    } else {
        MMLOG(1, "%s() failed.(ret=%d,err=%d)", name, ret, err);
    }
    return MM_ERR_VULO;
}

int mm_vulo_status_get(vulo_event_info_t* info, int* libret) {
    const char* name = gmmpol.vuloinfo.statfuncname;
    if (gvulofunc.statfunc == nullptr) {
        MMLOG(8, "not dlopen %s().", name);
        return MM_ERR_VULO;
    }
    // The target as asked, kept apart: the library may overwrite the record's copy.
    char target[128];
    std::snprintf(target, sizeof target, "%.127s", info->vir_name);
    const unsigned long type = info->v_type;
    pthread_mutex_lock(&gvuloapimutex);
    const int ret = gvulofunc.statfunc(type, info->vir_name, info);
    const int err = errno;
    pthread_mutex_unlock(&gvuloapimutex);
    mm_vulo_terminate(info);
    *libret = ret;
    if (ret == -2) {
        MMLOG(8, "%s() timeout.(ret=%d,err=%d)", name, ret, err);
        return 0;
    }
    if (ret == 0) {
        MMLOG(8, "%s() success.", name);
        return 0;
    }
    if (ret == -1) {
        MMLOG(8, "%s(type=%lu,name=%s) invalid arg.(ret=%d,err=%d)", name, type, target, ret, err);
    } else {
        MMLOG(1, "%s(type=%lu,name=%s) failed.(ret=%d,err=%d)", name, type, target, ret, err);
    }
    return MM_ERR_VULO;
}

void* mm_msgqueuemon_thread(void*) {
    MMLOG(8, "start - ()");
    int result = 0;
    auto list = new_list();
    if (!list) {
        MMLOG(1, "malloc() failed.(errno=%d)", errno);
        gchldendflag.store(1);
        mm_sendchldcondsig();
        MMLOG(1, "end - (ret=%d)", MM_ERR_NOMEM);
        return reinterpret_cast<void*>(static_cast<intptr_t>(MM_ERR_NOMEM));
    }
    mm_sendchldcondsig();
    while (gchldendflag.load() == -1 && gmrwstrtflag.load() != 0) mm_tick(gmmpol.interval);
    mm_sendmsgcondsig();
    vulo_event_info_t info{};
    while (gchldendflag.load() == -1) {
        if (!mm_tick(gmmpol.interval)) break;
        info = vulo_event_info_t{};
        int libret = 0;
        const int ret = mm_vulo_message_get(&info, &libret);
        if (ret != 0) {
            MMLOG(1, "mm_vulo_message_get() failed.(ret=%d,ret=%d)", libret, ret);
            result = ret;
            mm_setmrwstatus(MM_EVTTYPE_GETMESSAGE, nullptr, -1, list.get());
            mm_ch_cls_erract(list.get());
            clear_list(list.get());
        } else if (libret == 0) {
            MMLOG(4, "vulo msg received.(type=%d,vir=%s,msg=\"%s\")", static_cast<int>(info.v_type),
                  info.vir_name, info.event_msg);
            mm_waitq_queueing(&info);
        }
        mm_sendmsgcondsig();
    }
    mm_sendmsgcondsig();
    MMLOG(8, "end - (ret=%d)", result);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

void* mm_internalmon_thread(void*) {
    MMLOG(8, "start - ()");
    auto list = new_list();
    if (!list) {
        MMLOG(1, "malloc() failed.(errno=%d)", errno);
        gchldendflag.store(1);
        mm_sendchldcondsig();
        MMLOG(1, "end - (ret=%d)", MM_ERR_NOMEM);
        return reinterpret_cast<void*>(static_cast<intptr_t>(MM_ERR_NOMEM));
    }
    mm_sendchldcondsig();
    while (gmrwstrtflag.load() != 0 && gchldendflag.load() == -1) mm_waitmsgcondsig();
    for (;;) {
        if (gchldendflag.load() != -1) break;
        mm_waitmsgcondsig();
        if (gchldendflag.load() != -1) break;
        MM_INTERNAL_QUEUE* elem = nullptr;
        mm_waitq_dequeueing(&elem);
        if (elem == nullptr) continue;
        std::unique_ptr<MM_INTERNAL_QUEUE> owned(elem);
        vulo_event_info_t& rec = elem->evtinfo;
        mm_vulo_terminate(&rec);
        MMLOG(4, "dequeueing msg.(type=%d,vir=%s,msg=\"%s\",ptr=%#x)", static_cast<int>(rec.v_type),
              rec.vir_name, rec.event_msg,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(elem)));
        char category[32];
        mm_vulo_category(rec.v_type, category);
        mm_vulo_clean_message(rec.event_msg);
        const MM_MRWCONF_INFO* found = nullptr;
        for (int i = 0; i < gvulotypeinfo.confnum && found == nullptr; ++i) {
            const MM_MRWCONF_INFO& m = gvulotypeinfo.pconf[i];
            if (m.target[0] != '\0' ? std::strcmp(m.target, rec.vir_name) == 0
                                    : static_cast<uint32_t>(m.objtype) == rec.v_type)
                found = &m;
        }
        if (found == nullptr) {
            MMLOG(4, "not found corresponding monitor.");
            continue;
        }
        MMEVENT(mm_ev::message_received, category, rec.vir_name, rec.event_msg);
        mm_setmrwstatus(MM_EVTTYPE_GETMESSAGE, &rec, 0, list.get());
        if (rec.action == 0) {
            mm_ch_vulo_erract(&rec);
        } else {
            mm_ch_cls_erract(list.get());
        }
        clear_list(list.get());
    }
    MMLOG(8, "end - (ret=%d)", 0);
    return nullptr;
}

void* mm_pollingmon_thread(void* arg) {
    auto* mon = static_cast<MM_MRWCONF_INFO*>(arg);
    MMLOG(8, "start - (%#p)", arg);
    mm_sendchldcondsig();
    const long ticks = static_cast<long>(1000000 / gmmpol.interval) * mon->interval;
    for (;;) {
        // Also when the tick count is 0 (a tick above one second): the thread then asks
        // without pause, and still has to notice the stop.
        if (gchldendflag.load() != -1) break;
        bool stop = false;
        for (long i = 0; i < ticks; ++i) {
            if (!mm_tick(gmmpol.interval)) {
                stop = true;
                break;
            }
        }
        if (stop) break;
        vulo_event_info_t rec{};
        rec.v_type = static_cast<uint32_t>(mon->objtype);
        std::snprintf(rec.vir_name, sizeof rec.vir_name, "%.127s", mon->target);
        int libret = 0;
        const int ret = mm_vulo_status_get(&rec, &libret);
        if (ret == 0) {
            MMLOG(8, "stat_get success.(ret=%d,mon=%s,stat=%d,code=%d)", ret, mon->name,
                  static_cast<int>(rec.v_status), libret);
        } else {
            MMLOG(8, "stat_get failed.(ret=%d,mon=%s,stat=%d,code=%d)", ret, mon->name,
                  static_cast<int>(rec.v_status), libret);
        }
        pthread_mutex_lock(&grsltqmutex);
        const uint32_t last = mon->lastevt.seq_num;
        pthread_mutex_unlock(&grsltqmutex);
        if (mm_seq_is_older(rec.seq_num, last)) {
            MMLOG(2, "ignore prev event.(mon=%s,cur=%lu,last=%lu)", mon->name,
                  static_cast<unsigned long>(rec.seq_num), static_cast<unsigned long>(last));
            continue;
        }
        pthread_mutex_lock(&grsltqmutex);
        mon->lastevt = rec;
        pthread_mutex_unlock(&grsltqmutex);
        int next = 0;
        if (libret == -2) continue;
        if (libret != 0) {
            next = 257;
        } else if (rec.v_status == 1) {
            next = 257;
        } else if (rec.v_status == 2) {
            next = 1;
        } else {
            continue;
        }
        if (mm_setsinglemrwstatus(MM_EVTTYPE_GETSTATUS, libret, mon, next) == 0 && next == 257) {
            const int r = mm_ch_cls_single_erract(mon);
            MMLOG(8, "%s recovery action.(type=%d, ret=%d)", mon->name,
                  static_cast<int>(mon->lastevt.action), r);
        }
    }
    MMLOG(8, "end - (ret=%d)", 0);
    return nullptr;
}
