// moxvip, the virtual IP resource agent: one run puts one virtual address on a named
// interface or takes it off again (or checks a resource of a new configuration) and ends.
// What this type does its own way within the address agents' run.
#pragma once

#include <cstdint>

#include "addragent.h"

// Address and optional "/" prefix into the run's fields; 0 or 31. A negative prefix is
// kept (the check refuses it) and gives an all-zero mask.
int vip_div_ipmask(const char* text, ADDR_INFO* p);
// vip_div_ipmask, then 29 when the address is none of its family.
int vip_take_address(const char* text, ADDR_INFO* p);

// 0 for a MAC text of six hexadecimal numbers, else 18.
int vip_crt_macaddr(const char* text);
// The configured interface, with the named or a free alias for IPv4.
int vip_crt_vdevinfo(const IpList& list, vdevinfo& v);
// Gratuitous ARP: count 60-byte replies a second apart; 0, 19, 20 or 21.
int vip_send_arp(const vdevinfo& v, int count);
// The frame: broadcast, EtherType ARP, a reply with the address as sender and target.
int vip_make_arp_frame(uint8_t (&frame)[60], const uint8_t (&mac)[6], const uint8_t (&addr)[4]);

// The check mode's checks of the values, the routing settings included; 0, 1 or 99.
int vip_check_values(const char* rsc);
