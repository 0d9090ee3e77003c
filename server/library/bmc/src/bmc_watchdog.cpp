// The standard IPMI watchdog timer commands (network function 0x06, LUN 0).
#include "bmc_command.h"

using bmc::Exchange;

MOX_API int bmc_SetWatchdogTimer(uint8_t TimerUse, uint8_t TimerAction,
                                 uint8_t PreTOIntervalinSecounds,
                                 uint8_t TimerUseExpirationflagsclear,
                                 uint8_t InitialCountdownValueLS, uint8_t InitialCountdownValueMS,
                                 uint8_t* CompletionCode) {
    BMC_ENTER();
    Exchange x;
    x.request[0] = TimerUse;
    x.request[1] = TimerAction;
    x.request[2] = PreTOIntervalinSecounds;
    x.request[3] = TimerUseExpirationflagsclear;
    x.request[4] = InitialCountdownValueLS;
    x.request[5] = InitialCountdownValueMS;
    x.length = 6;
    const int rc = bmc::send_app(__func__, BMC_CMD_SET_WATCHDOG, x);
    if (rc == 0) *CompletionCode = x.answer[0];
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_ResetWatchdogTimer(uint8_t* CompletionCode) {
    BMC_ENTER();
    Exchange x;
    const int rc = bmc::send_app(__func__, BMC_CMD_RESET_WATCHDOG, x);
    if (rc == 0) *CompletionCode = x.answer[0];
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_GetWatchdogTimer(uint8_t* CompletionCode, uint8_t* TimerUse, uint8_t* TimerActions,
                                 uint8_t* PreTOIntervalinSecounds, uint8_t* TimerUseExpirationflags,
                                 uint8_t* InitialCountdownValueLS, uint8_t* InitialCountdownValueMS,
                                 uint8_t* PresentCountdownValueLS,
                                 uint8_t* PresentCountdownValueMS) {
    BMC_ENTER();
    Exchange x;
    const int rc = bmc::send_app(__func__, BMC_CMD_GET_WATCHDOG, x);
    if (rc == 0) {
        uint8_t* const outs[] = {CompletionCode,
                                 TimerUse,
                                 TimerActions,
                                 PreTOIntervalinSecounds,
                                 TimerUseExpirationflags,
                                 InitialCountdownValueLS,
                                 InitialCountdownValueMS,
                                 PresentCountdownValueLS,
                                 PresentCountdownValueMS};
        for (std::size_t i = 0; i < 9; ++i) *outs[i] = x.answer[i];
    }
    BMC_EXIT();
    return rc;
}
