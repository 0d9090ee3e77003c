// moxfip, the floating IP resource agent: one run activates or deactivates one floating
// address (or checks a resource of a new configuration) and ends. State of the run.
#pragma once

#include <cstdint>
#include <string>

#include "moxxml.h"
#include "nicCommon.h"

struct FIP_INFO {
    char rscname[32];
    char grpname[32];
    char addr[46];
    char mask[46];
    int32_t masklen;
    char ifname[32];
    char pingcmd[1024];
    int32_t pingtout;
    int32_t pingretry;
    int32_t pinginterval;
    int32_t pingforce;
    int32_t pingallip;
    char arpcmd[1024];
    int32_t arpnum;
    char ifconfcmd[1024];
    int32_t ifconftout;
    int32_t checkifexec, checkifretry, checkifinterval, checkiferror;
    int32_t checkpiexec, checkpiretry, checkpiinterval, checkpierror;
    int32_t checkstime;
    int32_t checkloopc;
    int32_t miiw_method;
    int32_t isMiiw;
    int32_t ifconfuse;
};

// Process-wide state of the run.
extern int actflag;      // -1 before the options, 0 activate, 1 deactivate
extern int addflag;      // "--add"/"--del": the address comes from "-a"
extern int dynamicflag;  // "--dactive"/"--ddeactive"
extern int ipv6flag;
extern int fullnotation;
extern int IsIfconfig;
extern char inspath[1024];
extern char shmbuf[128];
extern MOXXML_XMLDOC* chkconf_doc;
extern bool sem_attached;  // without the semaphore set the critical section is skipped

// Sets the result text (the resource's description).
void fip_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fip_text_status(int status);  // "Internal error. (status=%d)"

int fip_init();
int fip_xml_get_config(FIP_INFO* p);
int fip_xml_get_path(const char* policy, const char* path, char* buf, int size);
int fip_load_chkconf();
void fip_unload_chkconf();
int get_hostname(char* buf, int size);
// The notation split into the run's fields (and the flags); 0, 29, 30 or 31.
int fip_div_ipmask(const char* text, FIP_INFO* p);

int fip_start_act(FIP_INFO* p);
int fip_start_deact(FIP_INFO* p);
// Duplicate-address check; deact: the fixed deactivation settings.
int fip_ping(FIP_INFO* p, bool deact);

int fip_ifconfig_mkth(IpList& list, FIP_INFO* p);
int fip_crt_vdevinfo(const IpList& list, vdevinfo& v);
int fip_chk_ifname(const IpList& list, const char* name);
int fip_act_ipaddr(vdevinfo& v, FIP_INFO* p);
int fip_deact_ipaddr(vdevinfo& v, FIP_INFO* p);
// The entry carrying the address; null when none does.
const ipaddrinfo* fip_find_addr(const IpList& list, const vdevinfo& v);

// Check mode ("--test").
int fip_test_main(int argc, char** argv);
