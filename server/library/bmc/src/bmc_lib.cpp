// Library start and end: the "bmccmd" log, the configuration and policy "bmccmd" (kept
// loaded until the end), and the IPMI device number.
#include <unistd.h>

#include "bmc_log.h"
#include "moxxml.h"
#include "moxxml_read.h"

extern "C" {
MOX_EXPORT LOGLIB_OBJ* g_libmoxbmclog = nullptr;
MOX_EXPORT int g_bmc_initlog = 0;
MOX_EXPORT int g_bmc_initxml = 0;
MOX_EXPORT int g_ipmi_device_id = 0;
MOX_EXPORT int g_ipmi_fd = -2;
MOX_EXPORT int g_acpi_fd = -2;
}

namespace {

int read_int(const char* key, int fallback) {
    return moxxml::int_or(key, fallback, [key](int code) {
        BMCLOG_ERR("xmllib_get_value(%s) failed.(code:%d)", key, code);
    });
}

void close_log() {
    if (g_libmoxbmclog != nullptr) log_term(g_libmoxbmclog);
    g_libmoxbmclog = nullptr;
    g_bmc_initlog = 0;
}

}  // namespace

MOX_API int libmoxbmc_init(void) {
    close_log();  // a repeated start must not leak the first handle
    int rc = log_init(BMC_MODULE, &g_libmoxbmclog, 0, 0, nullptr);
    if (rc != 0) return rc;
    g_bmc_initlog = 1;
    if (getuid() != 0) return 2;

    rc = xmllib_init(BMC_MODULE);
    if (rc != MOX_XMLERR_SUCCESS) {
        BMCLOG_ERR("xmllib_init(%s) failed.(code:%d)", BMC_MODULE, rc);
        return rc;
    }
    g_bmc_initxml = 1;
    rc = xmllib_load_config();
    if (rc != MOX_XMLERR_SUCCESS) {
        BMCLOG_ERR("xmllib_load_config() failed.(code:%d)", rc);
        return rc;
    }
    rc = xmllib_load_policy(BMC_MODULE);
    if (rc != MOX_XMLERR_SUCCESS) {
        BMCLOG_ERR("xmllib_load_policy(%s) failed.(code:%d)", BMC_MODULE, rc);
        return rc;
    }
    g_ipmi_device_id = read_int("/root/bmccmd/device/id", 0);
    const int size = read_int("/root/bmccmd/log/size", 1000000);
    const int level = read_int("/root/bmccmd/log/level", 4);

    close_log();
    rc = log_init(BMC_MODULE, &g_libmoxbmclog, level, size, nullptr);
    if (rc != 0) {
        BMCLOG_ERR("log_init(%s) failed.(code:%d)", BMC_MODULE, rc);
        return rc;
    }
    BMCLOG_INFO("Initialize(%s) log size : %d, log level : %d, device id : %d", BMC_MODULE, size,
                level, g_ipmi_device_id);
    g_bmc_initlog = 1;
    BMC_EXIT();
    return 0;
}

MOX_API int libmoxbmc_term(void) {
    BMC_ENTER();
    int result = 0;
    if (g_bmc_initxml != 0) {
        int rc = xmllib_unload_policy(BMC_MODULE);
        if (rc != MOX_XMLERR_SUCCESS) {
            BMCLOG_ERR("unload_policy failed.(code:%d)", rc);
            result = rc;
        }
        rc = xmllib_unload_config();
        if (rc != MOX_XMLERR_SUCCESS) {
            BMCLOG_ERR("unload_config failed.(code:%d)", rc);
            result = rc;
        }
        rc = xmllib_term();
        if (rc != MOX_XMLERR_SUCCESS) {
            BMCLOG_ERR("xmllib_term failed.(code:%d)", rc);
            result = rc;
        }
        g_bmc_initxml = 0;
    }
    BMC_EXIT();
    if (g_bmc_initlog != 0) close_log();
    return result;
}
