// The IPMI transport: one request to the local BMC over the system interface and its answer.
// Answers are not matched to requests: a process has one request outstanding at a time, and
// the command layer reads the completion code from answer byte 0.
#include <fcntl.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "bmc_log.h"

static_assert(sizeof(struct ipmi_system_interface_addr) == 8);
static_assert(sizeof(struct ipmi_addr) == 40);

namespace {

constexpr int kClosed = -2;
constexpr int kWaits = 4;  // the first wait and three retries after EINTR

int oem_msgid = 0;
int std_msgid = 0;

const char* dump(const uint8_t* data, int len) {
    const char* text = bmc_buff2str(data, len);
    return text != nullptr ? text : "";
}

struct Request {
    const char* func;
    uint8_t* data;
    uint8_t len;
    uint8_t* answer;
    uint8_t lun;
    uint8_t netfn;
    uint8_t cmd;
    int* msgid;
};

void log_request_error(const Request& r) {
    BMCLOG_ERR("%s(%s) netfn = 0x%x, cmd = 0x%x, lun = 0x%x", r.func, BMC_MODULE, r.netfn, r.cmd,
               r.lun);
    BMCLOG_ERR("%s(%s) datalen = %d, data = %s", r.func, BMC_MODULE, r.len, dump(r.data, r.len));
}

int transact(const Request& r) {
    const BMC_IPMI_DEVICE& dev = bmc::device();
    struct ipmi_system_interface_addr dest = {};
    dest.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    dest.channel = IPMI_BMC_CHANNEL;
    dest.lun = r.lun;
    struct ipmi_req req = {};
    req.addr = reinterpret_cast<unsigned char*>(&dest);
    req.addr_len = sizeof dest;
    req.msgid = *r.msgid;
    *r.msgid = static_cast<int>(static_cast<unsigned>(*r.msgid) + 1u);  // wraps, never overflows
    req.msg.netfn = r.netfn;
    req.msg.cmd = r.cmd;
    req.msg.data_len = r.len;
    req.msg.data = r.data;

    BMCLOG_TRACE("%s(%s) Send command information.", r.func, BMC_MODULE);
    BMCLOG_TRACE("%s(%s) netfn = 0x%x", r.func, BMC_MODULE, r.netfn);
    BMCLOG_TRACE("%s(%s) cmd = 0x%x", r.func, BMC_MODULE, r.cmd);
    BMCLOG_TRACE("%s(%s) lun = 0x%x", r.func, BMC_MODULE, r.lun);
    BMCLOG_TRACE("%s(%s) datalen = %d", r.func, BMC_MODULE, r.len);
    BMCLOG_TRACE("%s(%s) data = %s", r.func, BMC_MODULE, dump(r.data, r.len));

    int rc = dev.ioctl_dev(g_ipmi_fd, IPMICTL_SEND_COMMAND, &req);
    if (rc < 0) {
        BMCLOG_ERR("%s(%s) ioctl failed.(ret = %d)(errno = %d)", r.func, BMC_MODULE, rc, errno);
        log_request_error(r);
        return BMC_SEND_ERR_SEND;
    }

    int readable = 0;
    for (int attempt = 1;; ++attempt) {
        rc = dev.wait_dev(g_ipmi_fd, &readable);
        if (rc >= 0) break;
        const int err = errno;
        BMCLOG_ERR("%s(%s) select failed.(ret = %d)(errno = %d)", r.func, BMC_MODULE, rc, err);
        if (err != EINTR || attempt == kWaits) {
            log_request_error(r);
            return BMC_SEND_ERR_WAIT;
        }
    }
    if (!readable) {
        BMCLOG_ERR("%s(%s) FD_ISSET failed.(ret = %d)(errno = %d)", r.func, BMC_MODULE, rc, errno);
        log_request_error(r);
        return BMC_SEND_ERR_NOTREADY;
    }

    struct ipmi_addr from = {};
    struct ipmi_recv recv = {};
    recv.addr = reinterpret_cast<unsigned char*>(&from);
    recv.addr_len = sizeof from;
    recv.msg.data = r.answer;
    recv.msg.data_len = BMC_BUFFER_SIZE;
    rc = dev.ioctl_dev(g_ipmi_fd, IPMICTL_RECEIVE_MSG_TRUNC, &recv);
    if (rc < 0) {
        BMCLOG_ERR("%s(%s) receive massage failed.(ret = %d)(errno = %d)", r.func, BMC_MODULE, rc,
                   errno);
        log_request_error(r);
        return BMC_SEND_ERR_RECV;
    }
    if (recv.msg.data != nullptr && recv.msg.data_len != 0) {
        const int len = recv.msg.data_len < BMC_BUFFER_SIZE ? recv.msg.data_len : BMC_BUFFER_SIZE;
        BMCLOG_TRACE("%s(%s) Receive command information.", r.func, BMC_MODULE);
        BMCLOG_TRACE("%s(%s) completion code = (0x%x)", r.func, BMC_MODULE, recv.msg.data[0]);
        BMCLOG_TRACE("%s(%s) datalen = %d", r.func, BMC_MODULE, len);
        BMCLOG_TRACE("%s(%s) data = %s", r.func, BMC_MODULE, dump(recv.msg.data, len));
    }
    return BMC_SEND_OK;
}

}  // namespace

MOX_API int bmc_open_ipmi(void) {
    BMC_ENTER();
    static const char* const kPrefixes[] = {"/dev/ipmidev/", "/dev/ipmi", "/dev/ipmi/"};
    int errors[3] = {};
    for (int i = 0; i < 3; ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "%s%d", kPrefixes[i], g_ipmi_device_id);
        g_ipmi_fd = bmc::device().open_dev(path, O_RDONLY);
        if (g_ipmi_fd >= 0) {
            BMCLOG_TRACE("bmc_open_ipmi(%s) ipmi driver opened.(fd = %d)(device id = %d)",
                         BMC_MODULE, g_ipmi_fd, g_ipmi_device_id);
            BMC_EXIT();
            return 0;
        }
        errors[i] = errno;
    }
    g_ipmi_fd = -1;
    BMCLOG_ERR("bmc_open_ipmi(%s) Could not open device.(errno1 = %d, errno2 = %d, errno3 = %d)",
               BMC_MODULE, errors[0], errors[1], errors[2]);
    BMC_EXIT();
    return -1;
}

MOX_API int bmc_close_ipmi(void) {
    BMC_ENTER();
    int rc = 0;
    if (g_ipmi_fd >= 0) {
        rc = bmc::device().close_dev(g_ipmi_fd);
        if (rc == 0) {
            BMCLOG_TRACE("bmc_close_ipmi(%s) ipmi driver closed.", BMC_MODULE);
            g_ipmi_fd = kClosed;
        } else {
            BMCLOG_ERR("bmc_close_ipmi(%s) ipmi driver close failed.(errno = %d)", BMC_MODULE,
                       errno);
        }
    }
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_init(void) {
    BMC_ENTER();
    const int rc = bmc_open_ipmi();
    if (rc != 0) BMCLOG_ERR("bmc_init(%s) open ipmi driver failed.(ret = %d).", BMC_MODULE, rc);
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_term(void) {
    BMC_ENTER();
    const int rc = bmc_close_ipmi();
    if (rc != 0) {
        BMCLOG_ERR("IPMI file discripter close failed.(code:%d)", rc);
        BMCLOG_ERR("bmc_term(%s) bmc termination failed.(ret = %d)", BMC_MODULE, rc);
    } else {
        BMCLOG_INFO("bmc_term(%s) bmc termination success.(ret = %d)", BMC_MODULE, rc);
    }
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_send_cmd(uint8_t* BMC_InputData, uint8_t BMC_InputSize, uint8_t* BMC_OutPutData,
                         uint8_t* /*BMC_CertainSize*/, uint8_t Cru) {
    BMC_ENTER();
    const int rc = transact({"bmc_send_cmd", BMC_InputData, BMC_InputSize, BMC_OutPutData, Cru,
                             BMC_OEM_NETFN, BMC_OEM_CMD, &oem_msgid});
    BMC_EXIT();
    return rc;
}

MOX_API int bmc_send_stdcmd(uint8_t* BMC_InputData, uint8_t BMC_InputSize, uint8_t* BMC_OutPutData,
                            uint8_t Cru, uint8_t Netfn, uint16_t Cmd) {
    BMC_ENTER();
    const int rc = transact({"bmc_send_stdcmd", BMC_InputData, BMC_InputSize, BMC_OutPutData, Cru,
                             Netfn, static_cast<uint8_t>(Cmd & 0xff), &std_msgid});
    BMC_EXIT();
    return rc;
}
