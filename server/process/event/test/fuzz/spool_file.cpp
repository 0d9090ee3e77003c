// A spool file as moxevent takes it: any bytes in the spool directory, taken (unlink,
// lock, read), every frame the reader hands on through the byte order, the request check
// and the gate, and the loss line of a header that counts lost records.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "event.h"
#include "event_take.h"
#include "event_transport.h"
#include "fuzz_support.h"

namespace {

const std::string kInst = "/tmp/fuzz-spool/";
event_spool* g_spool = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_event = event_settings{};
    g_event.instpath = kInst;
    static event_spool spool;
    if (!spool.open(kInst)) return 1;
    g_spool = &spool;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kInst + "work/event/spool/4242.1";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    bool whole = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!whole) return 0;
    g_spool->due();
    g_spool->take(g_spool->list(), [](EVENTC_LOG_INFO& rec, const event_sender& sender) {
        if (event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
            event_conv_byteorder(&rec, 1) != 0)
            return;
        event_accept(&rec, sender);
    });
    return 0;
}
