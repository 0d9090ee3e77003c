// The remote-execution client of moxrexec: its own small transaction-protocol client.
// It connects to each server it is given (initialize-check, code 36), runs one
// execute-parameter exchange (code 34) on every connection at once, one thread per
// connection, and ends each connection with the terminate request (code 28). Every
// blocking step is bounded by its time-out: connects by the policy's connect time-out
// and retries, replies by the policy's or the exchange's reply time-out.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "moxlog.h"

enum {
    REXECCL_RET_SUCCESS = 0,
    REXECCL_RET_FAIL_PARAMETER = 1,
    REXECCL_RET_FAIL_NOTINITIALIZED = 2,
    REXECCL_RET_FAIL_INITIALIZED = 3,
    REXECCL_RET_FAIL_COMUNICATION = 4,
    REXECCL_RET_FAIL_INVALIDPACKET = 5,
    REXECCL_RET_FAIL_NOTEXISTFILE = 6,
    REXECCL_RET_FAIL_SERVER = 7,
    REXECCL_RET_FAIL_MALLOC = 8,
    REXECCL_RET_FAIL_TIMEOUT = 9,
    REXECCL_RET_FAIL_UNKOWN = 10,
};

struct REXECCL_NODE_LAN_INFO {
    int npriority = 0;
    char szip[46] = {};
};

struct REXECCL_NODE_INFO {
    char szhost[256] = {};
    int npriority = 0;
    int nstatus = 0;
    int ncninx = 0;
    std::vector<REXECCL_NODE_LAN_INFO> plan;
};

struct REXECCL_EXEC_PARAM_INFO {
    char id[32] = {};
    int ret = 0;
    int limiter = 0;
    int restimeout = 0;
    std::vector<unsigned char> in_data;   // plug-in input, in the plug-in's byte order
    std::vector<unsigned char> out_data;  // plug-in output as received
};

struct REXECCL_CONNECTION_INFO {
    char connstr[256] = {};
    char cnhost[256] = {};
    int sock = -1;
    int port = 0;
    int status = 0;
    pthread_t tid{};
    bool started = false;
    REXECCL_NODE_INFO nodeinfo;
    REXECCL_EXEC_PARAM_INFO datainfo;
};

struct REXECCL_POLICY_INFO {
    char type[32];
    char version[16];
    int loglevel;
    int logsize;
    int recv_packet_size;
    int send_packet_size;
    int max_packet_size;
    int connretry;
    int conntimeout;
    int resretry;
    int restimeout;
    int usedns;
};

// Standalone mode (no cluster configuration): built-in defaults everywhere.
extern int _rexec_standalone;
extern LOGLIB_OBJ* _rexec_ploghandle;
extern int _rexec_pusrlogfd;  // the "-o" file, or -1

int rexeccl_initialize(int portnumber);
int rexeccl_terminate();
int rexeccl_createnodelist(const std::vector<std::string>& addrs,
                           std::vector<REXECCL_NODE_INFO>* nodes);
int rexeccl_connect_ex(std::vector<REXECCL_NODE_INFO>& nodes, int port,
                       std::vector<REXECCL_CONNECTION_INFO>* handle);
int rexeccl_multi_execparam(std::vector<REXECCL_CONNECTION_INFO>& handle);
int rexeccl_execparam(REXECCL_CONNECTION_INFO& conn);
int rexeccl_disconnect_ex(std::vector<REXECCL_CONNECTION_INFO>& handle,
                          std::vector<REXECCL_NODE_INFO>& nodes);

void rexeccllog(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define REXECLOG(level, ...) rexeccllog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
