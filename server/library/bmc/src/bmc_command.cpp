#include "bmc_command.h"

namespace bmc {

bool selector_ok(const char* func, uint8_t selector, uint8_t expected, Exchange& x) {
    if (selector != expected) {
        BMCLOG_AT(func, MOXLOG_LEVEL_ERROR, "%s(%s) Invalid selector type.(0x%x)", func, BMC_MODULE,
                  selector);
        return false;
    }
    x.request[0] = selector;
    return true;
}

int send_oem(const char* func, uint8_t selector, Exchange& x) {
    BMCLOG_AT(func, MOXLOG_LEVEL_TRACE, "%s(%s) bmc send command selector code = (0x%x)", func,
              BMC_MODULE, selector);
    uint8_t certain = 0;
    const int rc = bmc_send_cmd(x.request.data(), x.length, x.answer.data(), &certain, 0);
    if (rc != 0)
        BMCLOG_AT(func, MOXLOG_LEVEL_ERROR, "%s(%s) bmc send command failed.(%d)", func, BMC_MODULE,
                  rc);
    return rc;
}

int send_app(const char* func, uint16_t cmd, Exchange& x) {
    const int rc =
        bmc_send_stdcmd(x.request.data(), x.length, x.answer.data(), 0, BMC_APP_NETFN, cmd);
    if (rc != 0)
        BMCLOG_AT(func, MOXLOG_LEVEL_ERROR, "%s(%s) bmc send command failed.(%d)", func, BMC_MODULE,
                  rc);
    return rc;
}

}  // namespace bmc
