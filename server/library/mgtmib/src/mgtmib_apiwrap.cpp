// One API connection for the life of the module. Every call that fails renews the
// connection and is made again until its attempts are used up, so the module follows a
// control daemon that restarts or a server that comes back without being reloaded. A
// "buffer too small" answer is the size question of a two-step fetch, never a failure.
#include <cstring>
#include <new>

#include "apicl.h"
#include "mgtmib.h"

// Carries the cache's requests to the API client through a replaceable function table. A public
// wrapper puts its arguments into a parameter struct on its stack and passes it, with the matching
// getter, to acapicl_exec_with_recovery; the getter unpacks the struct and calls the entry in
// g_apicl. The state shared between calls is the handle, whose connhandle is closed and replaced
// after a failure, so a copy of that pointer must not be kept across calls.
ApiclCalls g_apicl = {
    apicl_init,
    apicl_term,
    apicl_settout,
    apicl_connect,
    apicl_close,
    apicl_clsinfo_get_ex,
    apicl_clsstat_get,
    apicl_srv_enum,
    apicl_srvinfo_get_ex,
    apicl_srvstat_all_get_ex,
    apicl_grp_enum,
    apicl_grpinfo_get,
    apicl_grpstat_all_get,
    apicl_grpstat_srv_get,
};

namespace {

constexpr int kMissing = 0x1000002;
constexpr int kNoMemory = 0x1000003;
// This code and kServerDown are only compared with the answer of connect, to choose the log text.
constexpr int kCantConnect = 0x1000009;
constexpr int kServerDown = 0x1000011;
constexpr uint32_t kStatusOffline = 2;
constexpr uint32_t kStatusSuspend = 10;

}  // namespace

int acapicl_init(const char* type) {
    return g_apicl.init(type);
}
int acapicl_term(const char* type) {
    return g_apicl.term(type);
}
int acapicl_settout(uint32_t sec) {
    return g_apicl.settout(sec);
}

// The pointer is cleared even when the close fails, so the same connection is not closed twice.
// The failure is only logged and the result is still 0.
int acapicl_force_close_connhandle(ACAPICL_HANDLE handle) {
    if (handle == nullptr) return kMissing;
    if (handle->connhandle != nullptr) {
        if (int rc = g_apicl.close(handle->connhandle); rc != 0)
            MGTMIB_LOG(1, "NG : apicl_close() ret = 0x%X", rc);
    }
    handle->connhandle = nullptr;
    return 0;
}

int acapicl_update_connhandle(ACAPICL_HANDLE handle) {
    if (handle == nullptr) return kMissing;
    // The old connection goes first, so a failed connect leaves the handle with none, and the next
    // failing request tries to connect again.
    acapicl_force_close_connhandle(handle);
    void* conn = nullptr;
    const int rc = g_apicl.connect(handle->hostname, &conn);
    handle->connhandle = rc == 0 ? conn : nullptr;
    if (rc == 0) {
        MGTMIB_LOG(4, "OK : connect server(%s).", handle->hostname);
    } else if (rc == kCantConnect) {
        MGTMIB_LOG(1, "NG : can't connect server(%s).", handle->hostname);
    } else if (rc == kServerDown) {
        MGTMIB_LOG(1, "NG : server(%s) is down.", handle->hostname);
    } else {
        MGTMIB_LOG(1, "NG : apicl_connect(%s) ret = 0x%X", handle->hostname, rc);
    }
    return rc;
}

// A host that can't be reached does not fail the creation: the handle is returned without a
// connection and with result 0, and acapicl_exec_with_recovery connects after its first failed
// call. Only a null argument or a lack of memory is an error.
int acapicl_create_handle(const char* hostname, ACAPICL_HANDLE* handle) {
    if (hostname == nullptr) {
        MGTMIB_LOG(1, "NG : hostname is null.");
        return kMissing;
    }
    if (handle == nullptr) {
        MGTMIB_LOG(1, "NG : handle is null.");
        return kMissing;
    }
    // The new struct is zeroed, and release() hands it to the caller, who must end it with
    // acapicl_free_handle.
    ACAPICL_HANDLE h = try_make<_ACAPICL_HANDLE>().release();
    if (h == nullptr) {
        MGTMIB_LOG(1, "NG : malloc()");
        return kNoMemory;
    }
    // Only the pointer is kept and each reconnect reads it, so the host name must outlive the
    // handle.
    h->hostname = hostname;  // no connection and no extra attempts yet
    *handle = h;
    const int rc = acapicl_update_connhandle(h);
    MGTMIB_LOG(8, "%s : connect server on create.", rc == 0 ? "OK" : "NG");
    return 0;
}

int acapicl_free_handle(ACAPICL_HANDLE handle) {
    if (handle == nullptr) return kMissing;
    acapicl_force_close_connhandle(handle);
    // Takes back what release() gave away and deletes it on return; the caller's handle must not
    // be used afterwards.
    std::unique_ptr<_ACAPICL_HANDLE> owned(handle);
    return 0;
}

int acapicl_setretry(ACAPICL_HANDLE handle, uint32_t count) {
    if (handle == nullptr) return kMissing;
    handle->retrytimes = count;
    return 0;
}

// Calls func until it succeeds, asks for a larger buffer or runs out of attempts; with retrytimes
// 3 that is at most five calls. The limit is computed in 64 bits because 0xffffffff + 2 would wrap
// to 1 in 32 bits. When the attempts run out, the last failing code is returned.
int acapicl_exec_with_recovery(ACAPICL_HANDLE handle, ApiclWrapperFunc func, const char* name,
                               void* params) {
    if (handle == nullptr) {
        MGTMIB_LOG(1, "NG : handle is null.");
        return kMissing;
    }
    if (func == nullptr) {
        MGTMIB_LOG(1, "NG : func is invalid");
        return kMissing;
    }
    if (params == nullptr) {
        MGTMIB_LOG(1, "NG : params is null.");
        return kMissing;
    }
    // One call, one recovery call, and the configured extra attempts.
    const uint64_t allowed = static_cast<uint64_t>(handle->retrytimes) + 2;
    int rc = 0;
    for (uint64_t made = 0; made < allowed; ++made) {
        // Read from the handle at each attempt, since a failure replaces the connection. After a
        // failed renewal it is null, and func is still called with it.
        rc = func(handle->connhandle, params);
        if (rc == 0) {
            MGTMIB_LOG(4, "OK : exec [%s]", name);
            return 0;
        }
        // Returned at once and without a renewal: the caller takes the needed size and asks again
        // with a larger buffer.
        if (rc == kApiBufferSmall) {
            MGTMIB_LOG(8, "OK : exec [%s] buffer is small.", name);
            return rc;
        }
        MGTMIB_LOG(1, "NG : exec [%s] ret = 0x%X", name, rc);
        // Also done after the last attempt, so the next request starts on a renewed connection. A
        // failed renewal is only logged and does not end the loop.
        if (int urc = acapicl_update_connhandle(handle); urc != 0)
            MGTMIB_LOG(8, "NG : acapicl_update_connhandle() ret = 0x%X", urc);
    }
    return rc;
}

// ---------------------------------------------------------------- the wrapped calls

namespace {

// The arguments of one call, packed because ApiclWrapperFunc takes a single void pointer. This
// struct and those below hold borrowed pointers and live only as long as the wrapper's call.
struct CLS_INFO_EX_PARAMS {
    MOX_CLS_INFO_EX* info;
    int* size;
};
struct CLS_STAT_PARAMS {
    MOX_CLS_STAT* stat;
    int* size;
};
struct SRV_ENUM_PARAMS {
    MOX_NAME* names;
    int* size;
};
struct SRV_INFO_EX_PARAMS {
    const char* name;
    MOX_SRV_INFO_EX* info;
    int* size;
};
struct SRV_STAT_ALL_GET_EX_PARAMS {
    MOX_ALLSRV_STAT_EX* stat;
    int* size;
};
struct GRP_INFO_PARAMS {
    const char* name;
    MOX_GRP_INFO* info;
    int* size;
};
struct GRP_ENUM_PARAMS {
    const char* type;
    MOX_NAME* names;
    int* size;
};
struct ALLGRP_STAT_PARAMS {
    MOX_ALLGRP_STAT* stat;
    int* size;
};
struct GRPSRV_STAT_PARAMS {
    const char* name;
    MOX_GRPSRV_STAT* stat;
    int* size;
};

// The compiler can't check the cast, so a getter must be passed together with the struct it
// expects, here CLS_INFO_EX_PARAMS.
int getter_apicl_clsinfo_get_ex(void* c, void* p) {
    auto* a = static_cast<CLS_INFO_EX_PARAMS*>(p);
    return g_apicl.clsinfo_get_ex(c, a->info, a->size);
}
int getter_apicl_clsstat_get(void* c, void* p) {
    auto* a = static_cast<CLS_STAT_PARAMS*>(p);
    return g_apicl.clsstat_get(c, a->stat, a->size);
}
int getter_apicl_srv_enum(void* c, void* p) {
    auto* a = static_cast<SRV_ENUM_PARAMS*>(p);
    return g_apicl.srv_enum(c, a->names, a->size);
}
int getter_apicl_srvinfo_get_ex(void* c, void* p) {
    auto* a = static_cast<SRV_INFO_EX_PARAMS*>(p);
    return g_apicl.srvinfo_get_ex(c, a->name, a->info, a->size);
}
int getter_apicl_srvstat_all_get_ex(void* c, void* p) {
    auto* a = static_cast<SRV_STAT_ALL_GET_EX_PARAMS*>(p);
    return g_apicl.srvstat_all_get_ex(c, a->stat, a->size);
}
int getter_apicl_grp_enum(void* c, void* p) {
    auto* a = static_cast<GRP_ENUM_PARAMS*>(p);
    return g_apicl.grp_enum(c, a->type, a->names, a->size);
}
int getter_apicl_grpinfo_get(void* c, void* p) {
    auto* a = static_cast<GRP_INFO_PARAMS*>(p);
    return g_apicl.grpinfo_get(c, a->name, a->info, a->size);
}
int getter_apicl_grpstat_all_get(void* c, void* p) {
    auto* a = static_cast<ALLGRP_STAT_PARAMS*>(p);
    return g_apicl.grpstat_all_get(c, a->stat, a->size);
}
int getter_apicl_grpstat_srv_get(void* c, void* p) {
    auto* a = static_cast<GRPSRV_STAT_PARAMS*>(p);
    return g_apicl.grpstat_srv_get(c, a->name, a->stat, a->size);
}

}  // namespace

int acapicl_clsinfo_get_ex(ACAPICL_HANDLE h, MOX_CLS_INFO_EX* info, int* size) {
    CLS_INFO_EX_PARAMS p{info, size};
    return acapicl_exec_with_recovery(h, getter_apicl_clsinfo_get_ex, "apicl_clsinfo_get_ex", &p);
}

// Can make two full rounds, so with retrytimes 3 there are up to ten calls. The second round's
// answer is final: offline or suspend is then believed, and a failure there replaces the first
// round's success.
int acapicl_clsstat_get(ACAPICL_HANDLE h, MOX_CLS_STAT* stat, int* size) {
    CLS_STAT_PARAMS p{stat, size};
    int rc = acapicl_exec_with_recovery(h, getter_apicl_clsstat_get, "apicl_clsstat_get", &p);
    // The client answers offline or suspend from the local requested action when it cannot
    // reach the server: such an answer earns a fresh connection and a second question.
    if (rc == 0 && stat != nullptr &&
        (stat->color == kStatusSuspend || stat->color == kStatusOffline)) {
        MGTMIB_LOG(8, "   : update conn for %s",
                   stat->color == kStatusSuspend ? "MOX_STATUS_SUSPEND" : "MOX_STATUS_OFFLINE");
        if (int urc = acapicl_update_connhandle(h); urc != 0)
            MGTMIB_LOG(8, "NG : acapicl_update_connhandle() ret = 0x%X", urc);
        rc = acapicl_exec_with_recovery(h, getter_apicl_clsstat_get, "apicl_clsstat_get", &p);
    }
    return rc;
}

// With null names and a size of 0 this is the size question: kApiBufferSmall comes back and size
// holds the bytes needed.
int acapicl_srv_enum(ACAPICL_HANDLE h, MOX_NAME* names, int* size) {
    SRV_ENUM_PARAMS p{names, size};
    return acapicl_exec_with_recovery(h, getter_apicl_srv_enum, "apicl_srv_enum", &p);
}

int acapicl_srvinfo_get_ex(ACAPICL_HANDLE h, const char* name, MOX_SRV_INFO_EX* info, int* size) {
    SRV_INFO_EX_PARAMS p{name, info, size};
    return acapicl_exec_with_recovery(h, getter_apicl_srvinfo_get_ex, "apicl_srvinfo_get_ex", &p);
}

int acapicl_srvstat_all_get_ex(ACAPICL_HANDLE h, MOX_ALLSRV_STAT_EX* stat, int* size) {
    SRV_STAT_ALL_GET_EX_PARAMS p{stat, size};
    return acapicl_exec_with_recovery(h, getter_apicl_srvstat_all_get_ex,
                                      "apicl_srvstat_all_get_ex", &p);
}

// The cache passes a null type when it lists the groups.
int acapicl_grp_enum(ACAPICL_HANDLE h, const char* type, MOX_NAME* names, int* size) {
    GRP_ENUM_PARAMS p{type, names, size};
    return acapicl_exec_with_recovery(h, getter_apicl_grp_enum, "apicl_grp_enum", &p);
}

int acapicl_grpinfo_get(ACAPICL_HANDLE h, const char* name, MOX_GRP_INFO* info, int* size) {
    GRP_INFO_PARAMS p{name, info, size};
    return acapicl_exec_with_recovery(h, getter_apicl_grpinfo_get, "apicl_grpinfo_get", &p);
}

int acapicl_grpstat_all_get(ACAPICL_HANDLE h, MOX_ALLGRP_STAT* stat, int* size) {
    ALLGRP_STAT_PARAMS p{stat, size};
    return acapicl_exec_with_recovery(h, getter_apicl_grpstat_all_get, "apicl_grpstat_all_get", &p);
}

// The cache reads one status for each server behind the fixed struct, so the buffer must be sized
// by the number of servers.
int acapicl_grpstat_srv_get(ACAPICL_HANDLE h, const char* name, MOX_GRPSRV_STAT* stat, int* size) {
    GRPSRV_STAT_PARAMS p{name, stat, size};
    return acapicl_exec_with_recovery(h, getter_apicl_grpstat_srv_get, "apicl_grpstat_srv_get", &p);
}
