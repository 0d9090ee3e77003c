// Internals of libmoxcfmgr, shared by its sources: the process-wide state, the trace
// macro, the value readers and the steps each operation is built from.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "cfconv.h"
#include "montrace.h"
#include "moxcfmgr.h"
#include "moxtrncl.h"
#include "moxxml.h"

#define CFLOG(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Result codes of the steps.
#define CF_ERR_ARG 3
#define CF_ERR_XML 10
#define CF_ERR_LOAD 11
#define CF_ERR_CHANGE 12
#define CF_ERR_GRPLIST 21
#define CF_ERR_RSCLIST 22
#define CF_ERR_TRNCL 30
#define CF_ERR_CONNECT 31
#define CF_ERR_NODELIST 33
#define CF_ERR_DELIVERY 35
#define CF_ERR_COMMIT 36
#define CF_ERR_ARSIZE 37
#define CF_ERR_COLLECT 38
#define CF_ERR_DELIVERY_SOME 41
#define CF_ERR_CONNECT_SOME 42
#define CF_ERR_DISCONNECT 43
#define CF_ERR_CHECK 49
#define CF_ERR_LOADCONF 80
#define CF_ERR_COMPARE 82
#define CF_ERR_GRPSTAT 83
#define CF_ERR_RSCSTAT 84
#define CF_ERR_MONSTAT 85
#define CF_ERR_MEMORY 90
#define CF_ERR_ENUMSIZE 255

// Change levels.
#define CFMGR_LEVEL_REBOOT 0x1
#define CFMGR_LEVEL_STOP_CLUSTER 0x2
#define CFMGR_LEVEL_SUSPEND 0x4
#define CFMGR_LEVEL_STOP_GROUP 0x8
#define CFMGR_LEVEL_STOP_RESOURCE 0x10
#define CFMGR_LEVEL_RESTART_ALERT 0x20
#define CFMGR_LEVEL_RESTART_VUVADI 0x40
#define CFMGR_LEVEL_STOP_MDAGENT 0x80
#define CFMGR_LEVEL_FIRST_BUILD 0x1000

// Process-wide state.
extern int g_isinit;
extern char g_type[32];
extern int cmd_type;
extern int dpushflag;
extern int opt_force;
extern CfConvEnv g_conv;  // the modes and the trace sink of every copy

// Value readers over the current configuration and the loaded policies.
int xml_getval(const char* path, std::string& out);
int xml_getval_int(const char* path, int& out);
// Entries (256-byte names) at a path: 0 with the names; 4 absent; other codes failures.
int xml_enum(const char* path, std::vector<std::string>& out);
int xml_getenumsz(const char* path, int& count);
int xml_gettypenum(const char* path, int& total);
int cf_installpath(std::string& out);

// Work directories and transfer.
int cf_getworkdir(std::string* cur, std::string* up);
int cf_delwork();
int cf_mkdir(const char* path);
int cf_getcurcf(const char* connhost, const char* workdir);
// Mode 0700 on a work folder that holds a copy of mox.conf.
int cf_private_dir(const char* path);
int cf_cleandir(const char* workdir);
int cf_cptarget(const char* src, const char* dst, int mode);
int cf_mkdata(const char* workdir);
// The node list lives in `block`; its first entry is block.data().
int cf_getnodelist(const char* connhost, const char* workdir, std::vector<char>& block);
int cf_connect(int force, TRNCL_NODE_INFO* nodes, TRNCL_CONNECTION_INFO** conns);
int cf_disconnect(TRNCL_CONNECTION_INFO* conns, TRNCL_NODE_INFO* nodes);
int cf_delivery(const char* workdir, int force, TRNCL_CONNECTION_INFO* conns);
int cf_delivery_only(const char* workdir, int force, TRNCL_CONNECTION_INFO* conns);

// A node list and its connections, released together.
struct CfSession {
    std::vector<char> nodes;
    TRNCL_CONNECTION_INFO* conns = nullptr;
    TRNCL_NODE_INFO* first() {
        return nodes.empty() ? nullptr : reinterpret_cast<TRNCL_NODE_INFO*>(nodes.data());
    }
    int open(const char* connhost, const char* workdir, int force);
    ~CfSession();
};

// Server check.
int getparam(const char* id, unsigned int in_size, const void* in, unsigned int* out_size,
             void* out, TRNCL_CONNECTION_INFO* conn);

// Change levels and the comparison policy.
int ResetDifLevel(int value);
int SetDifLevel(int level);
int GetDifLevel();
int IsCheckedLevel(int level);
int ChangeLevel(int level);
int GetPluginLevel(int level, int kind);
int DelRscLevel(int* level, const char* path);
int GetMdcLevel(int* level, const char* path);
int GetPolLevel(const char* block, int* level);
int GetPolAdd(const char* block, int* level);
int GetPolDel(const char* block, int* level);
int GetPolAttr(const char* block, int* level);
int GetPolPath(const char* block, std::string& path);
int GetPolKey(const char* block, std::string& key);
struct PLUGIN_PARAM {
    std::string path;
    std::string expath;
    int change = 0;
};
int GetPluginParam(int n, int kind, const char* type, const char* name, PLUGIN_PARAM* param);
int GetAddDelLevel(const char* type, int kind, int* add, int* del);

// Comparison.
#define CF_SIDE_CURRENT 0
#define CF_SIDE_UPLOAD 1
int LoadConf(const char* current, const char* upload);
int UnloadConf();
int GetCnfValue(const char* path, std::string& out, int side);
int GetCnfValueInt(const char* path, int* out, int side);
int GetConfEnumValue(const char* path, std::vector<std::string>& out, int side);
int CompareConfValue2(const char* uppath, const char* curpath);
int CompareConfValue(const char* path);
int CompareConf();
int AnalyzeParamBlock(const char* parent, int n, const char* entry);
int AnalyzeEnumBlock(const char* parent, int n, const char* entry);
int OnDifference(int level, const char* path, int kind);
int GetGroupName(const char* path, std::string& group, std::string* rscname, std::string* rsctype,
                 int side);
int GetGroupNameFromResource(const char* name, const char* type, std::string& group, int side);
int AnalyzeResource(const char* block, int kind);
// Walks the nested blocks of an enumeration block for one entry.
int AnalyzeNested(const char* block, const std::string& entry);

struct CHG_GRP {
    std::string grpname;
};
struct CHG_RSC {
    std::string rscname;
    std::string grpname;  // empty for a monitor
    std::string rsctype;
};
int AddChgGrpList(const char* group);
int AddChgRscList(const char* group, const char* name, const char* type);
const std::vector<CHG_GRP>& ChgGrpList();
const std::vector<CHG_RSC>& ChgRscList();
int GetGrpNum();
int GetRscNum();
int DelAllChangeGrpList();
int DelAllChangeRscList();

// Live status and the upload guard.
void SetServerList(std::vector<std::string> servers);
int CheckSvrExist(const char* name);
int GetSvcStatus(TRNCL_CONNECTION_INFO* conns, unsigned int id, int* word);
int GetGrpStatus(TRNCL_CONNECTION_INFO* conns);
int GetRscStatus(TRNCL_CONNECTION_INFO* conns);
int GetMonStatus(TRNCL_CONNECTION_INFO* conns);
void FreeGrpStatus();
void FreeRscStatus();
void FreeMonStatus();
int CheckGrpStatus(const char* server, const char* group);
int CheckRscStatus(const char* server, const char* type, const char* name);
int CheckMonStatus(const char* server, const char* type, const char* name);
void InitializeObject(CFMGR_OBJECT* table, int size);
int CheckUploadGuard(TRNCL_CONNECTION_INFO* conns, int* conditions, CFMGR_OBJECT* table);

// 1 when a held resource status shows the resource online (status 1) on some server.
int CheckRscStatusOnline(const char* name);

// Dynamic addition: the graph list of the running mode-4 or mode-5 call, or null.
struct GroupGraph;
extern std::vector<GroupGraph>* g_graph_list;

// The whole comparison step of an operation: load, status, compare, guard, release.
int cf_compare_step(TRNCL_CONNECTION_INFO* conns, const std::string& cur, const std::string& up,
                    CFMGR_OBJECT* list, int* size, int* conditions);
// Exact object count of a collected configuration (option 2 of cfmgr_getsize).
int cf_count_objects(const std::string& cur, int option, int* num);
