// The cluster command moxcl, also started as moxdown (shut down or reboot one server) and
// moxstdn (the whole cluster): its role comes from the program name.
//
// cl_main.cpp holds the frame (command line, settings, dispatch, end), cl_local.cpp what
// the command does on this server (process manager, service programs, action requests,
// API stop requests), cl_trn.cpp what it does on named or all servers through their
// transaction servers, cl_names.cpp the words of result lines and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cl_event_ids.h"
#include "cmdcommon.h"
#include "moxtrncl.h"

struct MOX_CL_OPTION {
    int32_t option;
    int32_t action;
    int32_t force;
    int32_t localflag;
    int32_t shmflag;
    int32_t allflag;
    int32_t waitflag;
    int32_t timeout;
    uint16_t port;
    char desthost[256];
    int32_t mdflag;
    int32_t pmflag;
    int32_t webflag;
    int32_t alertflag;
    char exectype[32];
    int32_t nochkflag;
    uint32_t apitimeout;
};

// Operations.
enum : int32_t {
    CL_OPT_START = 1,
    CL_OPT_STOP = 2,
    CL_OPT_RESTART = 3,
    CL_OPT_SHUTDOWN = 4,
    CL_OPT_REBOOT = 5,
    CL_OPT_SUSPEND = 6,
    CL_OPT_RESUME = 7,
    CL_OPT_RETURN = 8,
    CL_OPT_STATUS = 9,
    CL_OPT_NODESTAT = 16,
    CL_OPT_PMCHECK = 30,
};

// Service ids (shared with the service-status plug-in).
enum : int {
    CL_SVC_CLUSTER = 1,
    CL_SVC_MDAGENT = 2,
    CL_SVC_EVENT = 4,
    CL_SVC_WEB = 8,
    CL_SVC_ALERT = 16,
};

// Server actions of the common segment requested by this command.
enum : int {
    CL_ACT_STOP = 0x1000001,
    CL_ACT_HALT = 0x1000002,
    CL_ACT_REBOOT = 0x1000003,
    CL_ACT_SUSPEND = 0x1000004,
    CL_ACT_RESUME = 0x1000005,
    CL_ACT_DSUSPEND = 0x2000004,
};

// Process-wide settings and state of one run.
namespace cl {
extern char type[32];       // program kind: "cl", "down" or "stdn"
extern char progname[256];  // program name as started
extern char _ipath[1024];
extern int _core;
extern char _pmpath[1024];
extern char _mdpath[1024];
extern int _hbto;
extern int _isolateflag;
extern int _waitto;
extern char _envpath[1024];
extern char _envlang[32];
extern char _envalloc[8];
extern int _szstack;
extern int _resumeto;
extern int _resumeact;
extern char _haltcmd[1024];
extern char _rebootcmd[1024];
extern char _regfile[1024];
extern int _moxdummyflag;
extern int _mdchkflag;
extern int _xmlstep;
extern int _inittrncl;
extern int _initapicl;
extern int _initsem;
extern int _initshmcm;
}  // namespace cl

// Frame (cl_main.cpp).
int ckopt(int argc, char** argv, MOX_CL_OPTION* opt);
void usage(const char* name);
void printhelp(const char* name);
int xmlinit();
void xmlend();
int getinfo();
int getmdinfo(const char* svname);
int trn_chkconf();
int clend(const char* file, int line, const char* func, int ret, MOX_CL_OPTION* opt);

// Words and events (cl_names.cpp).
const char* mkclstr(int action, int all);
const char* mkcmdstr(const char* id);
const char* makestr_svaction(int action);
const char* makestr_trnclsvstat(int status, char* buf);
void printsuccess();
int getmsgid(const char* id, int svcid, int isstart, int* evtid, int* failid, const char** daemon);
const char* chgtype(const char* exectype);
int retedit(int md, int web, int alert);
// Raises a catalogued event of the command's log type.
void clevent(int id, const char* a1, const char* a2);
void clevent_ret(int id, const char* daemon, int ret);
// The named events of cl.msg.us (cl_ev::...), their arguments checked when compiled.
template <class E>
void clevent(E) {
    clevent(moxlog::checked_id<E>(), nullptr, nullptr);
}
template <class E>
void clevent_ret(E, const char* daemon, int ret) {
    clevent_ret(moxlog::checked_id<E, const char*, int>(), daemon, ret);
}
// "%s %s : " and the indent for the continuation lines.
void printprefix(const char* word, const char* svname);

// This server (cl_local.cpp).
void currlimit();
void setcore();
void setstack();
void setpath();
int clmystart(MOX_CL_OPTION* opt);
int clmystop(MOX_CL_OPTION* opt);
int clmyrestart(MOX_CL_OPTION* opt);
int clmyshutdown(MOX_CL_OPTION* opt);
int clmyreboot(MOX_CL_OPTION* opt);
int clmysuspend(MOX_CL_OPTION* opt);
int clmyresume(MOX_CL_OPTION* opt);
int clnodestat();
int pmcheck();
int clact_api(MOX_CL_OPTION* opt, uint32_t optword);
// The other servers this server holds lost, as its control daemon sees them.
int lost_peers(MOX_CL_OPTION* opt, std::vector<std::string>* lost);
int service_start(MOX_CL_OPTION* opt, int svcid);
int service_stop(MOX_CL_OPTION* opt, int svcid);
int resleep(MOX_CL_OPTION* opt);
int checkexec(const char* path);

// Named or all servers (cl_trn.cpp).
int clstart(MOX_CL_OPTION* opt);
int clstop(MOX_CL_OPTION* opt);
int clrestart(MOX_CL_OPTION* opt);
int clshutdown(MOX_CL_OPTION* opt);
int clreboot(MOX_CL_OPTION* opt);
int clsuspend(MOX_CL_OPTION* opt);
int clresume(MOX_CL_OPTION* opt);
int clstatus(MOX_CL_OPTION* opt);
int trn_connect(MOX_CL_OPTION* opt, int print, int all, bool svraction = false);
int trn_cksvstat(MOX_CL_OPTION* opt, int print);
int trn_getsvstat_ex(MOX_CL_OPTION* opt, int svcid, int* status, const char* svname);
int clact_trn(MOX_CL_OPTION* opt, const char* id);
void trn_discon();
void trn_freelist();
void trnclend();

#define CLTRACE(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
