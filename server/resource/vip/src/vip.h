// moxvip, the virtual IP resource agent: one run puts one virtual address on a named
// interface or takes it off again (or checks a resource of a new configuration) and ends.
// State of the run.
#pragma once

#include <cstdint>
#include <string>

#include "moxxml.h"
#include "nicCommon.h"

struct VIP_INFO {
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
    int32_t miiw_method;
    int32_t isMiiw;
    int32_t ifconfuse;
};

// Process-wide state of the run.
extern int actflag;      // -1 before the options, 0 activate, 1 deactivate
extern int addflag;      // "--add"/"--del": the address comes from "-a"
extern int dynamicflag;  // "--dactive"/"--ddeactive"
extern int ipv6flag;
extern int srcipaddrflag;  // the check reported a missing per-server source address
extern int IsIfconfig;
extern char inspath[1024];
extern char shmbuf[128];
extern MOXXML_XMLDOC* chkconf_doc;
extern bool sem_attached;  // without the semaphore set the critical section is skipped

// Sets the result text (the resource's description).
void vip_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vip_text_status(int status);  // "Internal error. (status=%d)"

int vip_init();
int vip_xml_get_config(VIP_INFO* p);
int vip_xml_get_path(const char* policy, const char* path, char* buf, int size);
int vip_load_chkconf();
void vip_unload_chkconf();
int get_hostname(char* buf, int size);
// Address and optional "/" prefix into the run's fields; 0 or 31. A negative prefix is
// kept (the check refuses it) and gives an all-zero mask.
int vip_div_ipmask(const char* text, VIP_INFO* p);
// vip_div_ipmask, then 29 when the address is none of its family.
int vip_take_address(const char* text, VIP_INFO* p);

int vip_start_act(VIP_INFO* p);
int vip_start_deact(VIP_INFO* p);
// Duplicate-address check; deact: the fixed deactivation settings.
int vip_ping(VIP_INFO* p, bool deact);

// 0 for a MAC text of six hexadecimal numbers, else 18.
int vip_crt_macaddr(const char* text);
int vip_ifconfig_mkth(IpList& list, VIP_INFO* p);
int vip_crt_vdevinfo(const IpList& list, vdevinfo& v);
// Gratuitous ARP: count 60-byte replies a second apart; 0, 19, 20 or 21.
int vip_send_arp(const vdevinfo& v, int count);
// The frame: broadcast, EtherType ARP, a reply with the address as sender and target.
int vip_make_arp_frame(uint8_t (&frame)[60], const uint8_t (&mac)[6], const uint8_t (&addr)[4]);
int vip_chk_ifname(const IpList& list, const char* name);
int vip_act_ipaddr(vdevinfo& v, VIP_INFO* p);
int vip_deact_ipaddr(vdevinfo& v, VIP_INFO* p);
// The entry carrying the address; null when none does.
const ipaddrinfo* vip_find_addr(const IpList& list, const vdevinfo& v);

// Check mode ("--test").
int vip_test_main(int argc, char** argv);
