// The ACPI call device: one command text per write, one answer text per read. The library
// passes texts through unchanged; their meaning belongs to the callers and the firmware.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bmc_log.h"

#include "cs_text.h"
namespace {

constexpr int kWaits = 4;  // the first wait and three retries after EINTR
char acpi_devname[sizeof(BMC_ACPI_DEVICE)];

int clamp_len(int32_t len) {
    return len < 0 ? 0 : (len > BMC_ACPI_DATA_LEN ? BMC_ACPI_DATA_LEN : len);
}

}  // namespace

MOX_API int bmc_acpi_init(void) {
    BMC_ENTER();
    cs::copy_field(acpi_devname, BMC_ACPI_DEVICE);
    BMCLOG_TRACE("bmc_acpi_init(%s) acpi_devname = %s.", BMC_MODULE, acpi_devname);
    g_acpi_fd = ::open(acpi_devname, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (g_acpi_fd < 0) {
        g_acpi_fd = -1;
        BMCLOG_ERR("bmc_acpi_init(%s) Could not open device.(errno = %d)", BMC_MODULE, errno);
        BMC_EXIT();
        return -1;
    }
    BMCLOG_TRACE("bmc_acpi_init(%s) acpi driver opened.(fd = %d)", BMC_MODULE, g_acpi_fd);
    BMC_EXIT();
    return 0;
}

MOX_API int bmc_acpi_term(void) {
    BMC_ENTER();
    int rc = 0;
    if (g_acpi_fd >= 0) {
        rc = ::close(g_acpi_fd);
        if (rc == 0) {
            BMCLOG_TRACE("bmc_acpi_term(%s) acpi driver closed.", BMC_MODULE);
            g_acpi_fd = -2;
        } else {
            BMCLOG_ERR("bmc_acpi_term(%s) acpi driver close failed.(code:%d)(errno = %d)",
                       BMC_MODULE, rc, errno);
        }
    }
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_acpi_exec_cmd(BMC_ACPI_ARG ACPIIn, BMC_ACPI_ARG* ACPIOut) {
    BMC_ENTER();
    char answer[BMC_ACPI_DATA_LEN] = {};
    const int cmdlen = clamp_len(ACPIIn.len);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) Execute ACPI command.", BMC_MODULE);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) acpi_cmd = %.*s", BMC_MODULE, cmdlen, ACPIIn.data);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) acpi_cmdlen = %d", BMC_MODULE, ACPIIn.len);

    auto fail = [&](int result) {
        BMCLOG_ERR("bmc_acpi_exec_cmd(%s) acpi_cmd = %.*s, acpi_cmdlen = %d", BMC_MODULE, cmdlen,
                   ACPIIn.data, ACPIIn.len);
        BMC_EXIT();
        return result;
    };

    ssize_t rc = ::write(g_acpi_fd, ACPIIn.data, static_cast<size_t>(cmdlen));
    if (rc < 0) {
        BMCLOG_ERR("bmc_acpi_exec_cmd(%s) write failed.(ret = %d)(errno = %d)", BMC_MODULE,
                   static_cast<int>(rc), errno);
        return fail(1);
    }

    struct pollfd pfd = {g_acpi_fd, POLLIN, 0};
    int waited = 0;
    for (int attempt = 1;; ++attempt) {
        pfd.revents = 0;
        waited = ::poll(&pfd, 1, -1);
        if (waited >= 0) break;
        const int err = errno;
        BMCLOG_ERR("bmc_acpi_exec_cmd(%s) select failed.(ret = %d)(errno = %d)", BMC_MODULE, waited,
                   err);
        if (err != EINTR || attempt == kWaits) return fail(2);
    }
    if ((pfd.revents & POLLIN) == 0) {
        BMCLOG_ERR("bmc_acpi_exec_cmd(%s) FD_ISSET failed.(ret = %d)(errno = %d)", BMC_MODULE,
                   waited, errno);
        return fail(3);
    }

    rc = ::read(g_acpi_fd, answer, sizeof answer);
    if (rc < 0) {
        BMCLOG_ERR("bmc_acpi_exec_cmd(%s) read failed.(ret = %d)(errno = %d)", BMC_MODULE,
                   static_cast<int>(rc), errno);
        BMC_EXIT();
        return 4;
    }
    const int len = static_cast<int>(rc);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) read ACPI command result from %s.", BMC_MODULE,
                 acpi_devname);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) acpi_data = %.*s.", BMC_MODULE, len, answer);
    ACPIOut->len = len;
    std::memcpy(ACPIOut->data, answer, static_cast<size_t>(len));
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) ACPIOut->len = %d.", BMC_MODULE, ACPIOut->len);
    BMCLOG_TRACE("bmc_acpi_exec_cmd(%s) ACPIOut->data = %.*s.", BMC_MODULE, len, ACPIOut->data);
    BMC_EXIT();
    return 0;
}
