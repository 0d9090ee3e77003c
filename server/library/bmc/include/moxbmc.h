// libmoxbmc: requests to the local management controller (BMC) over the kernel's IPMI
// driver, and commands to the platform firmware through the ACPI call device
// "/proc/acpi/moxcall".
//
//     libmoxbmc_init();            // log "bmccmd", configuration, policy "bmccmd"; root only
//     bmc_init();                  // opens /dev/ipmidev/N, /dev/ipmiN or /dev/ipmi/N
//     uint8_t cc = 0, level = 0;
//     bmc_GetKestraVionCapability(BMC_SEL_GET_CAPABILITY, &cc, &level);  // 0: answered
//     bmc_term();
//     libmoxbmc_term();
//
// A command returns 0 when the BMC answered (its completion code then tells whether it did
// the work), -1 for a wrong selector (nothing sent), 1-4 for a transport failure. One request
// is outstanding per process at a time; callers serialise their BMC work themselves.
#pragma once

#include <stdint.h>

#include "mox_export.h"

// Transport results of bmc_send_cmd / bmc_send_stdcmd (and of every command).
#define BMC_SEND_OK 0
#define BMC_SEND_ERR_SEND 1      // handing the request to the driver failed
#define BMC_SEND_ERR_WAIT 2      // waiting for the answer failed
#define BMC_SEND_ERR_NOTREADY 3  // the wait ended without an answer to read
#define BMC_SEND_ERR_RECV 4      // fetching the answer failed
#define BMC_ERR_SELECTOR (-1)    // wrong selector for the command

#define BMC_BUFFER_SIZE 256
#define BMC_LIST_ENTRIES 16

// The OEM request: network function and command; the first data byte is the selector.
#define BMC_OEM_NETFN 0x3A
#define BMC_OEM_CMD 0xD2
#define BMC_SEL_SET_STATUS 0x01
#define BMC_SEL_GET_STATUS 0x02
#define BMC_SEL_SET_SNMP_IP 0x11
#define BMC_SEL_GET_SNMP_STATUS 0x12
#define BMC_SEL_SET_SNMP_PORT 0x16
#define BMC_SEL_GET_SNMP_PORT 0x17
#define BMC_SEL_SET_FAILOVER_TIMER 0x21
#define BMC_SEL_SET_FAILOVER_WDT 0x22
#define BMC_SEL_RESET_FAILOVER_WDT 0x23
#define BMC_SEL_GET_FAILOVER_WDT 0x24
#define BMC_SEL_SET_BMC_IP 0x31
#define BMC_SEL_GET_BMC_STATUS 0x32
#define BMC_SEL_CONTROL_BMC 0x36
#define BMC_SEL_SET_ACCESS_TIME 0x37
#define BMC_SEL_GET_ACCESS_TIME 0x38
#define BMC_SEL_SET_IOFENCING 0x40
#define BMC_SEL_GET_IOFENCING 0x41
#define BMC_SEL_SET_CAPABILITY 0x49
#define BMC_SEL_GET_CAPABILITY 0x4A

// Standard watchdog commands: network function in the high byte, command in the low byte.
#define BMC_APP_NETFN 0x06
#define BMC_CMD_SET_WATCHDOG 0x0624
#define BMC_CMD_RESET_WATCHDOG 0x0622
#define BMC_CMD_GET_WATCHDOG 0x0625

#define BMC_ACPI_DEVICE "/proc/acpi/moxcall"
#define BMC_ACPI_DATA_LEN 256

#ifdef __cplusplus
extern "C" {
#endif

// A trap destination (in-memory record; ipaddr in network byte order).
typedef struct _SNMP_INFO {
    uint32_t ipaddr;
    uint8_t flag;
} SNMP_INFO;

// A BMC address to set (ip in network byte order).
typedef struct _BMC_INFO_SET {
    uint32_t ip;
    uint8_t ctrl;
    uint8_t timeout;
} BMC_INFO_SET;

// A BMC status as read back.
typedef struct _BMC_INFO_GET {
    uint32_t ip;
    uint8_t stat[2];
    uint8_t timeout;
} BMC_INFO_GET;

// PCIe slot set: bit n of PCIeSlot[0] is slot n+1, bit n of PCIeSlot[1] slot n+9.
typedef struct _BMC_IOFENCING_SLOT {
    uint8_t PCIeSlot[2];
} BMC_IOFENCING_SLOT;

// One command text to, or one answer text from, the ACPI call device.
typedef struct _BMC_ACPI_ARG {
    int32_t len;
    char data[BMC_ACPI_DATA_LEN];
} BMC_ACPI_ARG;

// Process-wide state.
typedef struct LOGLIB_OBJ LOGLIB_OBJ;
extern MOX_EXPORT LOGLIB_OBJ* g_libmoxbmclog;
extern MOX_EXPORT int g_bmc_initlog;
extern MOX_EXPORT int g_bmc_initxml;
extern MOX_EXPORT int g_ipmi_device_id;
extern MOX_EXPORT int g_ipmi_fd;  // -2 closed, -1 open failed
extern MOX_EXPORT int g_acpi_fd;  // -2 closed, -1 open failed

#ifdef __cplusplus
}
#endif

// Library start and end: 0; 2 when not run by root; else the failing configuration or log code.
MOX_API int libmoxbmc_init(void);
MOX_API int libmoxbmc_term(void);

// The IPMI device: 0, or -1 when no device node opens (no BMC).
MOX_API int bmc_init(void);
MOX_API int bmc_term(void);
MOX_API int bmc_open_ipmi(void);
MOX_API int bmc_close_ipmi(void);

// One request and its answer. BMC_OutPutData is 256 bytes, cleared by the caller; byte 0 is
// the completion code. bmc_send_cmd sends the OEM request, bmc_send_stdcmd the network
// function Netfn with the low byte of Cmd. BMC_CertainSize is not used.
MOX_API int bmc_send_cmd(uint8_t* BMC_InputData, uint8_t BMC_InputSize, uint8_t* BMC_OutPutData,
                         uint8_t* BMC_CertainSize, uint8_t Cru);
MOX_API int bmc_send_stdcmd(uint8_t* BMC_InputData, uint8_t BMC_InputSize, uint8_t* BMC_OutPutData,
                            uint8_t Cru, uint8_t Netfn, uint16_t Cmd);

// Lower-case hex dump of 1-511 bytes in one of 100 rotating slots; null otherwise.
MOX_API char* bmc_buff2str(const uint8_t* buff, int len);

// OEM commands.
MOX_API int bmc_SetKestraVionStatus(uint8_t Selector, uint8_t SetStatus, uint8_t* CompletionCode);
MOX_API int bmc_GetKestraVionStatus(uint8_t Selector, uint8_t* CompletionCode, uint8_t* Status);
MOX_API int bmc_SetSnmpIpAddressAll(uint8_t Selector, uint8_t BlockSelector,
                                    SNMP_INFO* SnmpInfoList, uint8_t* CompletionCode,
                                    uint8_t* BlockNumber);
MOX_API int bmc_GetSnmpStatusAll(uint8_t Selector, uint8_t BlockSelector, uint8_t* CompletionCode,
                                 uint8_t* BlockNumber, SNMP_INFO* SnmpInfoList);
MOX_API int bmc_SetSnmpPortAddress(uint8_t Selector, uint16_t PortNumber, uint8_t* CompletionCode);
MOX_API int bmc_GetSnmpPortAddress(uint8_t Selector, uint8_t* CompletionCode, uint16_t* PortNumber);
MOX_API int bmc_SetFailOverTimer(uint8_t Selector, uint16_t TimerCount, uint8_t* CompletionCode);
MOX_API int bmc_SetFailOverWdt(uint8_t Selector, uint8_t Order, uint16_t WdtCount,
                               uint16_t FailOverTimerCount, uint8_t* CompletionCode);
MOX_API int bmc_ResetFailOverWdt(uint8_t Selector, uint8_t* CompletionCode);
MOX_API int bmc_GetFailOverWdt(uint8_t Selector, uint8_t* CompletionCode, uint8_t* Order,
                               uint16_t* WdtCountCurrent, uint16_t* WdtCount,
                               uint16_t* FailOverTimerCountCurrent, uint16_t* FailOverTimerCount);
MOX_API int bmc_SetBmcIpAddressAll(uint8_t Selector, uint8_t BlockSelector, BMC_INFO_SET* bmc_info,
                                   uint8_t* CompletionCode, uint8_t* BlockNumber);
MOX_API int bmc_GetBmcStatusAll(uint8_t Selector, uint8_t reqBlockSelector, uint8_t* CompletionCode,
                                uint8_t* resBlockSelector, BMC_INFO_GET* bmc_info);
MOX_API int bmc_ControlBmc(uint8_t Selector, uint32_t ip, uint8_t ctrl, uint8_t* CompletionCode);
MOX_API int bmc_SetKestraVionAccessTime(uint8_t Selector, uint16_t TimerCount,
                                        uint8_t* CompletionCode);
MOX_API int bmc_GetKestraVionAccessTime(uint8_t Selector, uint8_t* CompletionCode,
                                        uint16_t* TimerCount);
MOX_API int bmc_SetIOFencingConfig(uint8_t Selector, uint8_t IOFencingFlag,
                                   BMC_IOFENCING_SLOT IOFencingSlot, uint8_t Reserved,
                                   uint8_t* CompletionCode);
MOX_API int bmc_GetIOFencingConfig(uint8_t Selector, uint8_t* CompletionCode,
                                   uint8_t* IOFencingFlag, BMC_IOFENCING_SLOT* IOFencingSlot,
                                   uint8_t* Reserved);
MOX_API int bmc_SetKestraVionCapability(uint8_t Selector, uint8_t SupportLevel,
                                        uint8_t* CompletionCode);
MOX_API int bmc_GetKestraVionCapability(uint8_t Selector, uint8_t* CompletionCode,
                                        uint8_t* SupportLevel);

// Standard IPMI watchdog commands (network function 0x06, LUN 0).
MOX_API int bmc_SetWatchdogTimer(uint8_t TimerUse, uint8_t TimerAction,
                                 uint8_t PreTOIntervalinSecounds,
                                 uint8_t TimerUseExpirationflagsclear,
                                 uint8_t InitialCountdownValueLS, uint8_t InitialCountdownValueMS,
                                 uint8_t* CompletionCode);
MOX_API int bmc_ResetWatchdogTimer(uint8_t* CompletionCode);
MOX_API int bmc_GetWatchdogTimer(uint8_t* CompletionCode, uint8_t* TimerUse, uint8_t* TimerActions,
                                 uint8_t* PreTOIntervalinSecounds, uint8_t* TimerUseExpirationflags,
                                 uint8_t* InitialCountdownValueLS, uint8_t* InitialCountdownValueMS,
                                 uint8_t* PresentCountdownValueLS,
                                 uint8_t* PresentCountdownValueMS);

// The ACPI call device: open (0 / -1), close, and one command with its answer (0; 1 write,
// 2 wait, 3 not readable, 4 read failed). ACPIOut is written only on success.
MOX_API int bmc_acpi_init(void);
MOX_API int bmc_acpi_term(void);
MOX_API int bmc_acpi_exec_cmd(BMC_ACPI_ARG ACPIIn, BMC_ACPI_ARG* ACPIOut);
