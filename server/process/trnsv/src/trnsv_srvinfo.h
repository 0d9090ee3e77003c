// The server-information plug-in "moxgetsrvinfo": what this server offers for the cluster
// configuration (its addresses, its device candidates), read from system commands' output.
#pragma once

#include <string>
#include <vector>

struct SrvinfoAddr {
    std::string ifname;
    std::string addr;
    int masklen = 0;
};

struct SrvinfoDevice {
    std::string devname;
    int devtype = 0;  // 0 serial port, 1 partition, 2 raw device, 3 volume group
};

// Parsers of recorded command output (no command is run here).
std::vector<SrvinfoAddr> trngetsrvinfo_get_ifconfigaddr(const std::string& output, bool ipv6);
std::vector<SrvinfoAddr> trngetsrvinfo_get_ipcmdaddr(const std::string& output, bool ipv6);
void trngetsrvinfo_add_partitions(const std::string& fdisk, std::vector<SrvinfoDevice>* devs);
void trngetsrvinfo_add_diskgroups(const std::string& vxdisk, std::vector<SrvinfoDevice>* devs);
void trngetsrvinfo_add_volumegroups(const std::string& vgs, std::vector<SrvinfoDevice>* devs);
void trngetsrvinfo_add_fixed(std::vector<SrvinfoDevice>* devs);
int trngetsrvinfo_get_masklen(const std::string& mask);

// The plug-in entry of the parameter-request table.
int moxgetsrvinfo(void* in, int insize, void** out, int* outsize);
