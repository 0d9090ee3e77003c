// The address agents' common run: one run activates or deactivates one address of a
// resource (or checks a resource of a new configuration) and ends. A program describes
// its type in an AddrAgentKind and hands it to addr_agent_main.
#pragma once

#include <cstdint>
#include <string>

#include "moxxml.h"
#include "nicCommon.h"

struct ADDR_INFO {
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
    // A command may take checkloopc times checkstime microseconds.
    int32_t checkstime;
    int32_t checkloopc;
    int32_t miiw_method;
    int32_t isMiiw;
    int32_t ifconfuse;
};

// What one type of address agent does its own way.
struct AddrAgentKind {
    // The policy, resource type, log and check-file module ("fip").
    const char* type;
    // Head of "... interface was not found." ("Fip").
    const char* title;
    // Where a per-server address of the duplicate check ends ("/%": a prefix or an alias).
    const char* address_end;
    // The log's reason for taking the address off again when a later check failed.
    const char* undo_reason;
    // Results of the link check: the status could not be read, the link is down.
    int nic_status_failed;
    int nic_link_down;
    // Commands are timed by "check/ifconfig/sleeptime" steps (else by whole seconds).
    bool sleeptime_steps;
    // The host name is read before the settings; the interface is a per-server setting.
    bool per_server_ifname;

    // The address notation into the run's fields; 0 or the run's result.
    int (*take_address)(const char* text, ADDR_INFO* p);
    // The interface and alias of the address from the interface list; 0 or the result.
    int (*crt_vdevinfo)(const IpList& list, vdevinfo& v);
    // A further check of the list the ifconfig command gave; null for none.
    int (*check_list)(const IpList& list);
    // After the address passed the holder and link checks; null for nothing.
    int (*after_checks)(const ADDR_INFO* p, const vdevinfo& v);
    // The announcement of an IPv4 address once it is up.
    void (*announce)(vdevinfo& v, const ADDR_INFO* p);
    // The check mode's checks of the values under the policy; 0, 1 or 99.
    int (*check_values)(const char* rsc);
    // The type's events, raised at the caller's position.
    void (*address_in_use)(const char* file, int line, const char* func, const char* addr);
    void (*activated_by_force)(const char* file, int line, const char* func, const char* addr);
};

// Runs the program: the mode of argv[1], then the exit status.
int addr_agent_main(int argc, char** argv, const AddrAgentKind& kind);

// Process-wide state of the run.
extern const AddrAgentKind* addr_kind;
extern int actflag;      // -1 before the options, 0 activate, 1 deactivate
extern int addflag;      // "--add"/"--del": the address comes from "-a"
extern int dynamicflag;  // "--dactive"/"--ddeactive"
extern int ipv6flag;
extern int fullnotation;   // the address named its alias: no critical section
extern int srcipaddrflag;  // the check reported a missing per-server source address
extern int IsIfconfig;
extern char inspath[1024];
extern char shmbuf[128];
extern MOXXML_XMLDOC* chkconf_doc;
extern bool sem_attached;  // without the semaphore set the critical section is skipped

// Sets the result text (the resource's description).
void addr_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void addr_text_status(int status);  // "Internal error. (status=%d)"

int addr_init();
int addr_xml_get_config(ADDR_INFO* p);
int addr_xml_get_path(const char* policy, const char* path, char* buf, int size);
int addr_load_chkconf();
void addr_unload_chkconf();
int get_hostname(char* buf, int size);

int addr_start_act(ADDR_INFO* p);
int addr_start_deact(ADDR_INFO* p);
// Duplicate-address check; deact: the fixed deactivation settings.
int addr_ping(ADDR_INFO* p, bool deact);

int addr_ifconfig_mkth(IpList& list, ADDR_INFO* p);
int addr_chk_ifname(const IpList& list, const char* name);
int addr_act_ipaddr(vdevinfo& v, ADDR_INFO* p);
int addr_deact_ipaddr(vdevinfo& v, ADDR_INFO* p);
// The entry carrying the address; null when none does.
const ipaddrinfo* addr_find_addr(const IpList& list, const vdevinfo& v);
// An IPv4 address on the interface of the entry hit: the entry's mask when none was
// given, the broadcast, and the alias v.ifname names or else the first free
// "<interface>:N"; v.ifname becomes the interface. 0, 17, 28 or 30.
int addr_place_ipv4(const IpList& list, vdevinfo& v, const ipaddrinfo& hit);
// v.bcast from the IPv4 address and mask.
void addr_fill_bcast(vdevinfo& v);
std::string addr_text_of(const uint8_t* bytes, bool v6);

template <size_t N>
bool addr_zero(const uint8_t (&b)[N]) {
    for (uint8_t x : b)
        if (x != 0) return false;
    return true;
}

// Check mode ("--test").
int addr_test_main(int argc, char** argv);
