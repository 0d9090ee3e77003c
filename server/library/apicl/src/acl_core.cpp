// Reference-counted initialisation and termination of the library, the settings that may be
// given before it, and the argument checks every request shares.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "acl_internal.h"
#include "acl_locks.h"

namespace {

std::atomic<int> unum{0};

// The settings in force; replaced whole, never written in place (see AclSettings).
std::mutex settings_mutex;
std::shared_ptr<const AclSettings> settings;

void publish(std::shared_ptr<const AclSettings> next) {
    std::lock_guard<std::mutex> lk(settings_mutex);
    settings = std::move(next);
}

std::shared_ptr<const AclSettings> current() {
    std::lock_guard<std::mutex> lk(settings_mutex);
    return settings;
}

// Publishes a copy of the settings in force changed by `edit`; nothing outside a cycle.
template <typename Edit>
void republish(Edit edit) {
    std::lock_guard<std::mutex> lk(settings_mutex);
    if (!settings) return;
    auto next = std::make_shared<AclSettings>(*settings);
    edit(next->info);
    settings = std::move(next);
}

// Given by apicl_setport/apicl_settout; kept across initialisation cycles.
std::mutex preset_mutex;
bool port_set = false;
bool tout_set = false;
uint16_t preset_dst = 0;
uint16_t preset_src = 0;
uint32_t preset_tout = 0;

// Undo steps of the first initialisation, in the order they were done.
enum : int { did_none, did_config, did_log, did_table, did_rpc, did_trncl };

void undo(int done, bool thread) {
    if (done >= did_trncl) term_trncl();
    if (thread) acl_icstat_stop();
    if (done >= did_rpc) aclrpc_term();
    publish(nullptr);
    acl_unload_config();
    if (done >= did_log) traceclose();
}

}  // namespace

std::mutex& acl_init_mutex() {
    static std::mutex m;
    return m;
}
std::mutex& acl_info_mutex() {
    static std::mutex m;
    return m;
}
std::mutex& acl_list_mutex() {
    static std::mutex m;
    return m;
}

namespace {

// A process that forks without exec (the resource monitor's message-receive child) goes on
// with a copy of every lock: one that another thread held at the fork (an initialisation
// running beside it) would never be released in the child. The locks are taken before the
// fork, in the order the library nests them, and released after it in both processes.
void fork_prepare() {
    acl_init_mutex().lock();
    settings_mutex.lock();
    preset_mutex.lock();
}
void fork_done() {
    preset_mutex.unlock();
    settings_mutex.unlock();
    acl_init_mutex().unlock();
}
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_done, fork_done);

}  // namespace

int acl_usecount() {
    return unum.load();
}

AclInfo get_info() {
    return AclInfo(current());
}

AclExtra acl_extra() {
    const auto s = current();
    return s ? s->extra : AclExtra{};
}

bool acl_port_set() {
    std::lock_guard<std::mutex> lk(preset_mutex);
    return port_set;
}

bool acl_tout_set() {
    std::lock_guard<std::mutex> lk(preset_mutex);
    return tout_set;
}

void acl_port_text(char out[16]) {
    const auto s = current();
    if (s)
        std::memcpy(out, s->info.szdst, 16);
    else
        std::memset(out, 0, 16);
}

uint32_t acl_tout() {
    const auto s = current();
    return s ? s->info.tout : 0;
}

void acl_preset(MOXAC_INFO* info) {
    std::lock_guard<std::mutex> lk(preset_mutex);
    if (port_set) {
        info->ndst = preset_dst;
        info->nsrc = preset_src;
        std::snprintf(info->szdst, sizeof(info->szdst), "%u", preset_dst);
        std::snprintf(info->szsrc, sizeof(info->szsrc), "%u", preset_src);
    }
    if (tout_set) info->tout = preset_tout;
}

int check_param(int count, const void* handle) {
    if (count == 0) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (handle == nullptr) {
        ACL_TR(1, "invalid parameter(handle)");
        return AC_ERROR_PARAM;
    }
    return 0;
}

int check_lib_host(const char* host) {
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (host == nullptr) {
        ACL_TR(1, "invalid parameter(host)");
        return AC_ERROR_PARAM;
    }
    return 0;
}

int check_hostname(const char* host, int* svid) {
    const AclInfo info = get_info();
    if (host == nullptr || info == nullptr) {
        ACL_TR(1, "%s is not cluster member", host == nullptr ? "(null)" : host);
        return AC_ERROR_PARAM;
    }
    const char* name = std::strcmp(host, "localhost") == 0 ? info->myname : host;
    for (int i = 0; i < info->svnum && info->phosts != nullptr; ++i) {
        if (std::strcmp(info->phosts[i].name, name) == 0) {
            *svid = i;
            return 0;
        }
    }
    ACL_TR(1, "%s is not cluster member", host);
    return AC_ERROR_PARAM;
}

MOX_API int apicl_init(const char* type) {
    if (type == nullptr) {
        ACL_TR(1, "invalid parameter(type).");
        return AC_ERROR_PARAM;
    }
    std::lock_guard<std::mutex> lk(acl_init_mutex());
    if (unum.fetch_add(1) != 0) {
        ACL_TR(4, "already initialized(%s).", type);
        ACL_TR(4, "unum(%d)", unum.load());
        return 0;
    }
    int rc = acl_load_config();
    int done = did_none;
    bool thread = false;
    auto fresh = std::make_shared<AclSettings>();
    fresh->hosts = std::make_shared<AclHostTable>();
    if (rc == 0) {
        done = did_config;
        acl_preset(&fresh->info);
        if ((rc = read_info(&fresh->info, &fresh->extra)) != 0) {
            ACL_TR(1, "read_info() failed(%#x).", static_cast<unsigned>(rc));
            rc = AC_ERROR_XML;
        }
    }
    if (rc == 0) {
        std::snprintf(fresh->info.type, sizeof(fresh->info.type), "%.15s", type);
        traceopen("apicl", fresh->info.loglevel, fresh->info.logsize, nullptr);
        done = did_log;
        rc = read_srvinfo(&fresh->info);
        fresh->hosts->owner.svnum = fresh->info.svnum;
        fresh->hosts->owner.phosts = fresh->info.phosts;
        if (rc != 0) ACL_TR(1, "read_srvinfo() failed(%#x).", static_cast<unsigned>(rc));
    }
    if (rc == 0) {
        done = did_table;
        publish(std::move(fresh));
        if ((rc = aclrpc_init()) != 0)
            ACL_TR(1, "internal_init_apicl() failed(%#x).", static_cast<unsigned>(rc));
    }
    if (rc == 0) {
        done = did_rpc;
        read_icstat();
        thread = acl_icstat_start(true) == 0;
        if ((rc = init_trncl()) == 0) done = did_trncl;
    }
    if (rc != 0) {
        undo(done, thread);
        unum = 0;
        return rc;
    }
    acl_unload_config();
    ACL_TR(4, "unum(%d)", unum.load());
    return 0;
}

MOX_API int apicl_term(const char* type) {
    int oldstate = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    int rc = 0;
    {
        std::lock_guard<std::mutex> lk(acl_init_mutex());
        if (type == nullptr) {
            ACL_TR(1, "invalid parameter(type).");
            rc = AC_ERROR_PARAM;
        } else if (unum.load() == 0) {
            ACL_TR(1, "not initialized.");
            rc = AC_ERROR_NOTINIT;
        } else if (unum.fetch_sub(1) == 1) {
            ACL_TR(4, "last");
            term_trncl();
            aclrpc_term();
            int failed = acl_icstat_stop();
            ACL_TR(4, "wait exit");
            uint32_t waited = 0;
            uint32_t limit = acl_tout();
            while (!acl_list_empty() && waited < limit) {
                sleep(1);
                ++waited;
            }
            if (acl_list_empty())
                ACL_TR(4, "all end");
            else
                ACL_TR(1, "thread wait timeout.");
            acl_nm_detach();
            // A watcher that did not end keeps the table it holds; it is freed after it.
            if (failed != 0) ACL_TR(2, "not free_info()!");
            publish(nullptr);
            traceclose();
        } else {
            ACL_TR(4, "unum(%d) type(%s)", unum.load(), type);
        }
    }
    pthread_setcancelstate(oldstate, nullptr);
    pthread_testcancel();
    return rc;
}

MOX_API int apicl_setport(int dst, int src) {
    auto d = static_cast<uint16_t>(static_cast<unsigned>(dst) & 0xffffu);
    if (d == 0) {
        trace4(2, __FILE__, __LINE__, __func__, "port no.%d can't set to dst port. ignore.", dst);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(preset_mutex);
        preset_dst = d;
        preset_src = static_cast<uint16_t>(static_cast<unsigned>(src) & 0xffffu);
        port_set = true;
    }
    republish([](MOXAC_INFO& info) { acl_preset(&info); });
    return 0;
}

MOX_API int apicl_settout(uint32_t sec) {
    if (sec > 86400) {
        ACL_TR(1, "timeout value is out of range(%d/%d).", static_cast<int>(sec), 86400);
        return AC_ERROR_RANGE;
    }
    {
        std::lock_guard<std::mutex> lk(preset_mutex);
        preset_tout = sec;
        tout_set = true;
    }
    republish([sec](MOXAC_INFO& info) { info.tout = sec; });
    return 0;
}

MOX_API int apicl_setlog(void) {
    return 0;
}

MOX_API int apicl_connect(const char* host, void** handle) {
    if (int rc = check_param(acl_usecount(), handle); rc != 0) return rc;
    *handle = nullptr;
    acl_icstat_due();
    read_icstat();
    MOXAC_SOCKETS* s = nullptr;
    int rc = aclrpc_connect(host, &s);
    if (rc != 0) {
        ACL_TR(1, "aclrpc_connect(%s) failed(%#x).", host == nullptr ? "(null)" : host,
               static_cast<unsigned>(rc));
        return rc;
    }
    *handle = s;
    return 0;
}

MOX_API int apicl_close(void* handle) {
    if (int rc = check_param(acl_usecount(), handle); rc != 0) return rc;
    aclrpc_close(static_cast<MOXAC_SOCKETS*>(handle));
    return 0;
}
