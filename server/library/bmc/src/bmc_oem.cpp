// The OEM commands (network function 0x3A, command 0xD2): request byte 0 is the selector that
// names the operation. Out-parameters are written only when the BMC answered; bytes it did
// not send read as 0.
#include <cstring>

#include "bmc_command.h"

using bmc::Exchange;

namespace {

// Runs one OEM command: selector check, request built by `fill`, answer copied by `copy`.
template <typename Fill, typename Copy>
int oem(const char* func, uint8_t selector, uint8_t expected, uint8_t length, Fill fill,
        Copy copy) {
    BMCLOG_AT(func, MOXLOG_LEVEL_TRACE, "<<<ENTER>>>");
    Exchange x;
    int rc = BMC_ERR_SELECTOR;
    if (bmc::selector_ok(func, selector, expected, x)) {
        fill(x);
        x.length = length;
        rc = bmc::send_oem(func, selector, x);
        if (rc == 0) copy(static_cast<const Exchange&>(x));
    }
    BMCLOG_AT(func, MOXLOG_LEVEL_TRACE, "<<<EXIT>>>");
    return rc;
}

void no_fill(Exchange&) {}

void put32(Exchange& x, size_t pos, uint32_t memory_order) {
    std::memcpy(&x.request[pos], &memory_order, 4);
}
uint32_t get32(const Exchange& x, size_t pos) {
    uint32_t v;
    std::memcpy(&v, &x.answer[pos], 4);
    return v;
}

}  // namespace

MOX_API int bmc_SetKestraVionStatus(uint8_t Selector, uint8_t SetStatus, uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_STATUS, 2, [&](Exchange& x) { x.request[1] = SetStatus; },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetKestraVionStatus(uint8_t Selector, uint8_t* CompletionCode, uint8_t* Status) {
    return oem(__func__, Selector, BMC_SEL_GET_STATUS, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *Status = x.answer[1];
        BMCLOG_AT("bmc_GetKestraVionStatus", MOXLOG_LEVEL_TRACE,
                  "bmc_GetKestraVionStatus(%s) Status = (0x%x)", BMC_MODULE, *Status);
    });
}

MOX_API int bmc_SetSnmpIpAddressAll(uint8_t Selector, uint8_t BlockSelector,
                                    SNMP_INFO* SnmpInfoList, uint8_t* CompletionCode,
                                    uint8_t* BlockNumber) {
    return oem(
        __func__, Selector, BMC_SEL_SET_SNMP_IP, 82,
        [&](Exchange& x) {
            x.request[1] = BlockSelector;
            for (size_t i = 0; i < BMC_LIST_ENTRIES; ++i) {
                put32(x, 2 + 5 * i, SnmpInfoList[i].ipaddr);
                x.request[2 + 5 * i + 4] = SnmpInfoList[i].flag;
            }
        },
        [&](const Exchange& x) {
            *CompletionCode = x.answer[0];
            *BlockNumber = x.answer[1];
        });
}

MOX_API int bmc_GetSnmpStatusAll(uint8_t Selector, uint8_t BlockSelector, uint8_t* CompletionCode,
                                 uint8_t* BlockNumber, SNMP_INFO* SnmpInfoList) {
    return oem(
        __func__, Selector, BMC_SEL_GET_SNMP_STATUS, 2,
        [&](Exchange& x) { x.request[1] = BlockSelector; },
        [&](const Exchange& x) {
            *CompletionCode = x.answer[0];
            *BlockNumber = x.answer[1];
            for (size_t i = 0; i < BMC_LIST_ENTRIES; ++i) {
                SnmpInfoList[i].ipaddr = get32(x, 2 + 5 * i);
                SnmpInfoList[i].flag = x.answer[2 + 5 * i + 4];
            }
        });
}

MOX_API int bmc_SetSnmpPortAddress(uint8_t Selector, uint16_t PortNumber, uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_SNMP_PORT, 3, [&](Exchange& x) { x.put16(1, PortNumber); },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetSnmpPortAddress(uint8_t Selector, uint8_t* CompletionCode,
                                   uint16_t* PortNumber) {
    return oem(__func__, Selector, BMC_SEL_GET_SNMP_PORT, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *PortNumber = x.get16(1);
    });
}

MOX_API int bmc_SetFailOverTimer(uint8_t Selector, uint16_t TimerCount, uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_FAILOVER_TIMER, 3,
        [&](Exchange& x) { x.put16(1, TimerCount); },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_SetFailOverWdt(uint8_t Selector, uint8_t Order, uint16_t WdtCount,
                               uint16_t FailOverTimerCount, uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_FAILOVER_WDT, 6,
        [&](Exchange& x) {
            x.request[1] = Order;
            x.put16(2, WdtCount);
            x.put16(4, FailOverTimerCount);
        },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_ResetFailOverWdt(uint8_t Selector, uint8_t* CompletionCode) {
    return oem(__func__, Selector, BMC_SEL_RESET_FAILOVER_WDT, 1, no_fill,
               [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetFailOverWdt(uint8_t Selector, uint8_t* CompletionCode, uint8_t* Order,
                               uint16_t* WdtCountCurrent, uint16_t* WdtCount,
                               uint16_t* FailOverTimerCountCurrent, uint16_t* FailOverTimerCount) {
    return oem(__func__, Selector, BMC_SEL_GET_FAILOVER_WDT, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *Order = x.answer[1];
        *WdtCountCurrent = x.get16(2);
        *WdtCount = x.get16(4);
        *FailOverTimerCountCurrent = x.get16(6);
        *FailOverTimerCount = x.get16(8);
    });
}

MOX_API int bmc_SetBmcIpAddressAll(uint8_t Selector, uint8_t BlockSelector, BMC_INFO_SET* bmc_info,
                                   uint8_t* CompletionCode, uint8_t* BlockNumber) {
    return oem(
        __func__, Selector, BMC_SEL_SET_BMC_IP, 98,
        [&](Exchange& x) {
            x.request[1] = BlockSelector;
            for (size_t i = 0; i < BMC_LIST_ENTRIES; ++i) {
                const size_t at = 2 + 6 * i;
                put32(x, at, bmc_info[i].ip);
                x.request[at + 4] = bmc_info[i].ctrl;
                x.request[at + 5] = bmc_info[i].timeout;
            }
        },
        [&](const Exchange& x) {
            *CompletionCode = x.answer[0];
            *BlockNumber = x.answer[1];
        });
}

MOX_API int bmc_GetBmcStatusAll(uint8_t Selector, uint8_t reqBlockSelector, uint8_t* CompletionCode,
                                uint8_t* resBlockSelector, BMC_INFO_GET* bmc_info) {
    return oem(
        __func__, Selector, BMC_SEL_GET_BMC_STATUS, 2,
        [&](Exchange& x) { x.request[1] = reqBlockSelector; },
        [&](const Exchange& x) {
            *CompletionCode = x.answer[0];
            *resBlockSelector = x.answer[1];
            for (size_t i = 0; i < BMC_LIST_ENTRIES; ++i) {
                const size_t at = 2 + 7 * i;
                bmc_info[i].ip = get32(x, at);
                bmc_info[i].stat[0] = x.answer[at + 4];
                bmc_info[i].stat[1] = x.answer[at + 5];
                bmc_info[i].timeout = x.answer[at + 6];
            }
        });
}

MOX_API int bmc_ControlBmc(uint8_t Selector, uint32_t ip, uint8_t ctrl, uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_CONTROL_BMC, 6,
        [&](Exchange& x) {
            put32(x, 1, ip);
            x.request[5] = ctrl;
        },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_SetKestraVionAccessTime(uint8_t Selector, uint16_t TimerCount,
                                        uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_ACCESS_TIME, 3,
        [&](Exchange& x) { x.put16(1, TimerCount); },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetKestraVionAccessTime(uint8_t Selector, uint8_t* CompletionCode,
                                        uint16_t* TimerCount) {
    return oem(__func__, Selector, BMC_SEL_GET_ACCESS_TIME, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *TimerCount = x.get16(1);
    });
}

MOX_API int bmc_SetIOFencingConfig(uint8_t Selector, uint8_t IOFencingFlag,
                                   BMC_IOFENCING_SLOT IOFencingSlot, uint8_t /*Reserved*/,
                                   uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_IOFENCING, 5,
        [&](Exchange& x) {
            x.request[1] = IOFencingFlag;
            x.request[2] = IOFencingSlot.PCIeSlot[0];
            x.request[3] = IOFencingSlot.PCIeSlot[1];
            x.request[4] = 0;  // reserved
        },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetIOFencingConfig(uint8_t Selector, uint8_t* CompletionCode,
                                   uint8_t* IOFencingFlag, BMC_IOFENCING_SLOT* IOFencingSlot,
                                   uint8_t* /*Reserved*/) {
    return oem(__func__, Selector, BMC_SEL_GET_IOFENCING, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *IOFencingFlag = x.answer[1];
        IOFencingSlot->PCIeSlot[0] = x.answer[2];
        IOFencingSlot->PCIeSlot[1] = x.answer[3];
        BMCLOG_AT("bmc_GetIOFencingConfig", MOXLOG_LEVEL_TRACE,
                  "bmc_GetIOFencingConfig(%s) IOFencingFlag = (0x%x), IOFencingSlot = [0x%x,0x%x]",
                  BMC_MODULE, *IOFencingFlag, IOFencingSlot->PCIeSlot[0],
                  IOFencingSlot->PCIeSlot[1]);
    });
}

MOX_API int bmc_SetKestraVionCapability(uint8_t Selector, uint8_t SupportLevel,
                                        uint8_t* CompletionCode) {
    return oem(
        __func__, Selector, BMC_SEL_SET_CAPABILITY, 2,
        [&](Exchange& x) { x.request[1] = SupportLevel; },
        [&](const Exchange& x) { *CompletionCode = x.answer[0]; });
}

MOX_API int bmc_GetKestraVionCapability(uint8_t Selector, uint8_t* CompletionCode,
                                        uint8_t* SupportLevel) {
    return oem(__func__, Selector, BMC_SEL_GET_CAPABILITY, 1, no_fill, [&](const Exchange& x) {
        *CompletionCode = x.answer[0];
        *SupportLevel = x.answer[1];
        BMCLOG_AT("bmc_GetKestraVionCapability", MOXLOG_LEVEL_TRACE,
                  "bmc_GetKestraVionCapability(%s) SupportLevel = (0x%x)", BMC_MODULE,
                  *SupportLevel);
    });
}
