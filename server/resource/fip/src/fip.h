// moxfip, the floating IP resource agent: one run activates or deactivates one floating
// address (or checks a resource of a new configuration) and ends. What this type does
// its own way within the address agents' run.
#pragma once

#include "addragent.h"

// The notation split into the run's fields (and the flags); 0, 29, 30 or 31.
int fip_div_ipmask(const char* text, ADDR_INFO* p);
// The interface of the address's subnet, or the one the notation names.
int fip_crt_vdevinfo(const IpList& list, vdevinfo& v);
// The check mode's checks of the values; 0, 1 or 99.
int fip_check_values(const char* rsc);
