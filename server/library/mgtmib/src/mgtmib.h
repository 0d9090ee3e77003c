// The cluster MIB module inside the operating system's SNMP agent.
//
// mgtmib_frame.cpp: the two entry points, the configuration, the log, the OID builder and
// the agent functions bound by name (the module never links the agent libraries).
// mgtmib_apiwrap.cpp: one API connection that is renewed after every failed call.
// mgtmib_cache.cpp: copies of cluster, server and group data, refreshed when their
// lifetime has passed and dropped when the cluster is down or its configuration changed.
// mgtmib_objects.cpp: the registered objects, their handlers and the table row lists.
// Everything runs in the agent's one request thread: the state is global and unlocked.
#pragma once

// The agent's headers need their configuration first.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "moxapi.h"
#include "moxlog.h"

// ---------------------------------------------------------------- log

extern LOGLIB_OBJ* g_mgtmib_log;

#define MGTMIB_LOG(level, ...) \
    log_trace(g_mgtmib_log, level, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// ">> : f()" and "<< : f()" around a function, at level 16.
class MgtmibTrace {
  public:
    explicit MgtmibTrace(const char* func, int line) : func_(func), line_(line) {
        log_trace(g_mgtmib_log, 16, "mgtmib", line_, func_, ">> : %s()", func_);
    }
    MgtmibTrace(const MgtmibTrace&) = delete;
    MgtmibTrace& operator=(const MgtmibTrace&) = delete;
    ~MgtmibTrace() { log_trace(g_mgtmib_log, 16, "mgtmib", line_, func_, "<< : %s()", func_); }

  private:
    const char* func_;
    int line_;
};
#define MGTMIB_TRACE() MgtmibTrace mgtmib_trace_(__func__, __LINE__)

inline constexpr char kMgtmibType[] = "mgtmib";

// A new object, or null when memory is exhausted (the module reports that as a code).
template <class T, class... Args>
std::unique_ptr<T> try_make(Args&&... args) {
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------- configuration

struct MgtmibConf {
    int32_t max_server;
    int32_t max_group;
    int32_t log_level;
    int32_t log_size;
    char root_oid[128];
    char hostname[256];
    uint32_t tout_sec;
    uint32_t retry_times;
    uint32_t ttl;  // hundredths of a second; 0: no caching
};
extern MgtmibConf g_mgtmib_conf;

int load_configuration(MgtmibConf* conf);
int unload_configuration(MgtmibConf* conf);
void dump_configuration();
void init_log_if_not_init();
int get_hostname(char* buf);

// ---------------------------------------------------------------- OID builder

struct OidBulder_t {
    std::vector<oid> buf;
};
using OidBuilder = OidBulder_t;

struct oid_t {
    size_t len = 0;
    std::unique_ptr<oid[]> oid_;
};

OidBuilder* oid_builder_create();
int oid_builder_free(OidBuilder* builder);
int oid_builder_addtail(OidBuilder* builder, uint32_t value);
// Values ended by -1.
int oid_builder_addtail_ex(OidBuilder* builder, ...);
int oid_builder_addtail_from_str(OidBuilder* builder, const char* text);
int oid_builder_get_oid_length(const OidBuilder* builder, size_t* length);
oid_t* create_oid_t_from_str(const char* text);
int free_oid_t(oid_t* id);

// ---------------------------------------------------------------- agent functions

struct NetsnmpApi {
    decltype(&netsnmp_create_handler_registration) netsnmp_create_handler_registration_;
    decltype(&netsnmp_unregister_handler) netsnmp_unregister_handler_;
    decltype(&netsnmp_register_scalar) netsnmp_register_scalar_;
    decltype(&snmp_set_var_typed_value) snmp_set_var_typed_value_;
    decltype(&netsnmp_set_request_error) netsnmp_set_request_error_;
    decltype(&netsnmp_table_helper_add_indexes) netsnmp_table_helper_add_indexes_;
    decltype(&netsnmp_register_table_iterator) netsnmp_register_table_iterator_;
    decltype(&netsnmp_extract_iterator_context) netsnmp_extract_iterator_context_;
    decltype(&netsnmp_extract_table_info) netsnmp_extract_table_info_;
};
extern NetsnmpApi g_netsnmp;

int dl_netsnmp_load_api();
int dl_netsnmp_unload_api();

// ---------------------------------------------------------------- API wrapper

// The API's answer to a size question: the size field holds the size needed.
inline constexpr int kApiBufferSmall = 0x1000006;

struct _ACAPICL_HANDLE {
    const char* hostname;
    void* connhandle;
    uint32_t toutsec;
    uint32_t retrytimes;
};
using ACAPICL_HANDLE = _ACAPICL_HANDLE*;

int acapicl_init(const char* type);
int acapicl_term(const char* type);
int acapicl_settout(uint32_t sec);
int acapicl_create_handle(const char* hostname, ACAPICL_HANDLE* handle);
int acapicl_free_handle(ACAPICL_HANDLE handle);
int acapicl_setretry(ACAPICL_HANDLE handle, uint32_t count);
int acapicl_force_close_connhandle(ACAPICL_HANDLE handle);
int acapicl_update_connhandle(ACAPICL_HANDLE handle);
using ApiclWrapperFunc = int (*)(void* conn, void* params);
int acapicl_exec_with_recovery(ACAPICL_HANDLE handle, ApiclWrapperFunc func, const char* name,
                               void* params);

int acapicl_clsinfo_get_ex(ACAPICL_HANDLE h, MOX_CLS_INFO_EX* info, int* size);
int acapicl_clsstat_get(ACAPICL_HANDLE h, MOX_CLS_STAT* stat, int* size);
int acapicl_srv_enum(ACAPICL_HANDLE h, MOX_NAME* names, int* size);
int acapicl_srvinfo_get_ex(ACAPICL_HANDLE h, const char* name, MOX_SRV_INFO_EX* info, int* size);
int acapicl_srvstat_all_get_ex(ACAPICL_HANDLE h, MOX_ALLSRV_STAT_EX* stat, int* size);
int acapicl_grp_enum(ACAPICL_HANDLE h, const char* type, MOX_NAME* names, int* size);
int acapicl_grpinfo_get(ACAPICL_HANDLE h, const char* name, MOX_GRP_INFO* info, int* size);
int acapicl_grpstat_all_get(ACAPICL_HANDLE h, MOX_ALLGRP_STAT* stat, int* size);
int acapicl_grpstat_srv_get(ACAPICL_HANDLE h, const char* name, MOX_GRPSRV_STAT* stat, int* size);

// The API client functions the wrapper calls; the fuzz target replaces them with fakes.
struct ApiclCalls {
    int (*init)(const char* type);
    int (*term)(const char* type);
    int (*settout)(uint32_t sec);
    int (*connect)(const char* host, void** handle);
    int (*close)(void* handle);
    int (*clsinfo_get_ex)(void*, MOX_CLS_INFO_EX*, int*);
    int (*clsstat_get)(void*, MOX_CLS_STAT*, int*);
    int (*srv_enum)(void*, MOX_NAME*, int*);
    int (*srvinfo_get_ex)(void*, const char*, MOX_SRV_INFO_EX*, int*);
    int (*srvstat_all_get_ex)(void*, MOX_ALLSRV_STAT_EX*, int*);
    int (*grp_enum)(void*, const char*, MOX_NAME*, int*);
    int (*grpinfo_get)(void*, const char*, MOX_GRP_INFO*, int*);
    int (*grpstat_all_get)(void*, MOX_ALLGRP_STAT*, int*);
    int (*grpstat_srv_get)(void*, const char*, MOX_GRPSRV_STAT*, int*);
};
extern ApiclCalls g_apicl;

// ---------------------------------------------------------------- cache

inline constexpr int MGTMIB_OK = 0;
inline constexpr int MGTMIB_ERR_GRPTYPE = 1;
inline constexpr int MGTMIB_ERR_NOTINIT = 2;
inline constexpr int MGTMIB_ERR_PARAM = 3;
inline constexpr int MGTMIB_ERR_NOMEM = 4;
inline constexpr int MGTMIB_ERR_CLSDOWN = 7;
inline constexpr int MGTMIB_ERR_API = 21;
inline constexpr int MGTMIB_DUMMY_CONF = 128;
inline constexpr int MGTMIB_RELOADED = 129;
inline constexpr int MGTMIB_UNCHANGED = 130;

struct ClusterGeneral_t {
    char cluster_name[32];
    char cluster_comment[256];
    int32_t cluster_status;
};

struct ClusterServerTable_t {
    int32_t server_index;
    char server_name[256];
    char server_comment[256];
    int32_t server_status;
    int32_t server_priority;
    char server_product_name[256];
    char server_product_version[16];
    char server_product_install_path[1024];
    char server_platform_name[256];
};

struct ClusterServer_t {
    int32_t local_server_index = 0;
    uint32_t srvnum = 0;
    std::vector<ClusterServerTable_t> table;
    bool has_table = false;
};

struct ClusterGroupTable_t {
    int32_t group_index;
    char group_name[256];
    char group_comment[256];
    int32_t group_type;
    int32_t group_status;
    int32_t group_current_server_index;
};

struct ClusterGroup_t {
    uint32_t grpnum = 0;
    std::vector<ClusterGroupTable_t> table;
    bool has_table = false;
};

extern std::unique_ptr<ClusterGeneral_t> g_general;
extern std::unique_ptr<ClusterServer_t> g_server;
extern std::unique_ptr<ClusterGroup_t> g_group;

// The change notice and the configuration reload; replaced by fakes in the fuzz target.
struct CacheHooks {
    int (*sem_attach)();
    int (*sem_detach)();
    int (*sem_wait_mibchgconf)(int tout);
};
extern CacheHooks g_cache_hooks;

int instance_init(const char* modtype, const char* hostname, uint32_t tout_sec,
                  uint32_t retry_times);
int instance_term();
int instance_update_cluster_general();
int instance_update_cluster_server();
int instance_update_cluster_group();
void init_times();
// The reference time of each refresh kind.
enum TtlKind { TTL_GENERAL = 0, TTL_SERVER = 1, TTL_GROUP = 2 };
int is_elapsed_ttl_time(TtlKind kind);
int get_mib_cluster_status(uint32_t status);
int is_cluster_down();

// ---------------------------------------------------------------- objects

int init_oids();
int term_oids();
int register_scalar_handler();
int initialize_table_clusterServerTable();
int initialize_table_clusterGroupTable();
int unregister_all_handler();
int handler_cluster_general();
int handler_cluster_server();
int handler_cluster_group();

// The handlers and hooks the agent calls.
Netsnmp_Node_Handler handler_cluster_name;
Netsnmp_Node_Handler handler_cluster_comment;
Netsnmp_Node_Handler handler_cluster_status;
Netsnmp_Node_Handler handler_cluster_server_local_server_index;
Netsnmp_Node_Handler clusterServerTable_handler;
Netsnmp_Node_Handler clusterGroupTable_handler;
Netsnmp_First_Data_Point clusterServerTable_get_first_data_point;
Netsnmp_Next_Data_Point clusterServerTable_get_next_data_point;
Netsnmp_First_Data_Point clusterGroupTable_get_first_data_point;
Netsnmp_Next_Data_Point clusterGroupTable_get_next_data_point;

int mgtmib_init();
int mgtmib_term();

extern "C" {
__attribute__((visibility("default"))) void init_clusterManagementMIB();
__attribute__((visibility("default"))) void deinit_clusterManagementMIB();
}
