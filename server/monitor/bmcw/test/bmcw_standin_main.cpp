// The test build of moxbmcw: the same program with the stand-in BMC behind the BMC
// library's device interface (no simulated server has an IPMI device). Before each request
// the stand-in reads "<install>/work/bmc-standin", one line:
//     answer HEX...   the answer's bytes, completion code first ("answer c1")
//     hang            no answer: the wait blocks until the worker is woken
//     fail-send       the driver refuses the request
// Without the file it answers 00 01 (accepted, support level 1).
#include <linux/ipmi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bmc_standin.h"
#include "bmcw.h"
#include "moxbmc_device.h"
#include "moxxml.h"

namespace {

bmc_standin::StandIn* standin = nullptr;

bmc_standin::Reply scripted() {
    char inst[1024] = {};
    if (xmllib_get_installpath(inst, sizeof inst) != 0) return {};
    std::ifstream in(std::string(inst) + "/work/bmc-standin");
    std::string line, word;
    bmc_standin::Reply reply;
    reply.answer = {0x00, 0x01};
    if (!std::getline(in, line)) return reply;
    std::istringstream words(line);
    words >> word;
    if (word == "hang") {
        reply.hang = true;
    } else if (word == "fail-send") {
        reply.send_errno = EIO;
    } else if (word == "answer") {
        reply.answer.clear();
        std::string hex;
        while (words >> hex)
            reply.answer.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    }
    return reply;
}

int do_open(const char* path, int) {
    return standin->open_dev(path);
}
int do_close(int fd) {
    return standin->close_dev(fd);
}
int do_ioctl(int fd, unsigned long request, void* arg) {
    if (request == IPMICTL_SEND_COMMAND) standin->script(scripted());
    return standin->ioctl_dev(fd, request, arg);
}
int do_wait(int fd, int* readable) {
    return standin->wait_dev(fd, readable);
}

constexpr BMC_IPMI_DEVICE kScripted = {do_open, do_close, do_ioctl, do_wait};

}  // namespace

int main(int argc, char** argv) {
    bmc_standin::StandIn bmc;
    bmc.set_nodes({"/dev/ipmidev/0"});
    standin = &bmc;
    bmc_set_ipmi_device(&kScripted);
    return bmcw_main(argc, argv);
}
