// Link state of a network card: the ethtool link query, or the basic-mode status register
// of its PHY read through the MII requests.
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "nicCommon.h"
#include "tracersc.h"

namespace {

void name_into(ifreq& r, const char* ifname) {
    std::memset(r.ifr_name, 0, sizeof r.ifr_name);
    cs::copy_field(r.ifr_name, ifname);
}

int ethtool_link(int sock, const char* ifname) {
    ifreq r{};
    name_into(r, ifname);
    ethtool_value v{};
    v.cmd = ETHTOOL_GLINK;
    r.ifr_data = reinterpret_cast<char*>(&v);
    if (ioctl(sock, SIOCETHTOOL, &r) != 0) {
        const int err = errno;
        TR(1, "ioctl() failed. (err=%d if=%s sock=%d req=%#x)", err, ifname, sock, SIOCETHTOOL);
        return err == EOPNOTSUPP ? 13 : 12;
    }
    if (v.data != 0) {
        TR(8, "*** NIC Link Up (if=%s sock=%d) ***", ifname, sock);
        return 0;
    }
    TR(1, "*** NIC link status was down. (if=%s sock=%d) ***", ifname, sock);
    return 20;
}

int mii_link(int sock, const char* ifname) {
    ifreq r{};
    name_into(r, ifname);
    auto* mii = reinterpret_cast<mii_ioctl_data*>(&r.ifr_data);
    unsigned long getreg = SIOCGMIIREG;
    if (ioctl(sock, SIOCGMIIPHY, &r) != 0) {
        TR(2, "ioctl() failed. (err=%d if=%s sock=%d req=%#x)", errno, ifname, sock, SIOCGMIIPHY);
        if (ioctl(sock, SIOCDEVPRIVATE, &r) != 0) {
            TR(1, "ioctl() failed. (err=%d if=%s sock=%d req=%#x)", errno, ifname, sock,
               SIOCDEVPRIVATE);
            return 13;
        }
        getreg = SIOCDEVPRIVATE + 1;
    }
    const int phy = mii->phy_id;
    TR(8, "physical-id -> %d (if=%s sock=%d)", phy, ifname, sock);
    uint16_t regs[8] = {};
    for (int reg = 0; reg < 8; ++reg) {
        mii->phy_id = static_cast<uint16_t>(phy);
        mii->reg_num = static_cast<uint16_t>(reg);
        if (ioctl(sock, getreg, &r) != 0) {
            TR(1, "ioctl() failed. (err=%d if=%s sock=%d req=%#lx reg=%d)", errno, ifname, sock,
               getreg, reg);
            return 12;
        }
        regs[reg] = mii->val_out;
        TR(8, "device -> %s", ifname);
        TR(8, "phyid -> %d", phy);
        TR(8, "MII register offset -> %d", reg);
        TR(8, "MII register value -> %4.4x", regs[reg]);
    }
    if (regs[0] == 0xffff || regs[1] == 0)
        TR(1, "no MII transceiver. (if=%s sock=%d regval[0]=%#x regval[1]=%#x)", ifname, sock,
           regs[0], regs[1]);
    mii->phy_id = static_cast<uint16_t>(phy);
    mii->reg_num = MII_BMSR;
    if (ioctl(sock, getreg, &r) != 0) {
        TR(1, "ioctl() failed. (err=%d if=%s sock=%d req=%#lx)", errno, ifname, sock, getreg);
        return 12;
    }
    const char* why = "";
    const uint16_t second = mii->val_out;
    const int ret = mii_judge(regs[1], second, &why);
    if (std::strcmp(why, "working") == 0)
        TR(8,
           "*** NIC link status was up, everything is working. (if=%s sock=%d basic=%#x "
           "status=%4.4x) ***",
           ifname, sock, regs[1], second);
    else if (std::strcmp(why, "previously") == 0)
        TR(1,
           "*** NIC link status was previously down, but now up. (if=%s sock=%d basic=%#x "
           "status=%4.4x) ***",
           ifname, sock, regs[1], second);
    else if (ret == 0)
        TR(8, "*** NIC Link Up (if=%s sock=%d status=%#x) ***", ifname, sock, second);
    else
        TR(1, "*** NIC link status was down. (if=%s sock=%d status=%4.4x) ***", ifname, sock,
           second);
    return ret;
}

}  // namespace

int mii_judge(uint16_t first, uint16_t second, const char** why) {
    if ((first & 0x16) == 0x04) {
        *why = "working";
        return 0;
    }
    if ((first & 0x04) != 0) {
        *why = "previously";
        return 0;
    }
    if ((second & 0x04) != 0) {
        *why = "up";
        return 0;
    }
    *why = "down";
    return 20;
}

int miiw_ioctl(int sock, const char* ifname, int method) {
    TR(8, "miiw monitor start - (sock=%d)", sock);
    TR(8, "miiw monitor method = %d", method);
    int ret = 0;
    switch (method) {
        case 0:
            ret = ethtool_link(sock, ifname);
            if (ret == 12 || ret == 13) ret = mii_link(sock, ifname);
            break;
        case 1:
            ret = mii_link(sock, ifname);
            break;
        case 2:
            ret = ethtool_link(sock, ifname);
            break;
        default:
            TR(1, "Method was invalid.(method=%d) ***", method);
            ret = 1;
    }
    TR(ret == 0 ? 8 : 1, "end - (ret=%d)", ret);
    return ret;
}
