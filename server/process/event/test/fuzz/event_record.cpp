// The event record as the event daemon's loop takes it: a datagram of exactly the
// record's size (shorter input is padded with zeros, as a short datagram never reaches
// the checks), byte order stage 0, the magic and request check, stage 1, then the gate
// for a privileged and for an unprivileged sender, against a catalogue that names one
// destination and one alternative command.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "event.h"
#include "event_transport.h"
#include "fuzz_support.h"

namespace {

const std::string kInst = "/tmp/fuzz-event/";

void accept_as(const EVENTC_LOG_INFO& received, bool privileged) {
    EVENTC_LOG_INFO rec = received;
    event_sender sender;
    sender.known = true;
    sender.uid = privileged ? 0 : 65534;
    event_accept(&rec, sender);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::create_directories(kInst + "messages");
    std::ofstream(kInst + "messages/rc.msg.us")
        << "; catalogue\nID = 12\nSEND = altexec , pager\nMSG = disk %s full\n"
           "ALTEXEC = logger %%MSG%% done\nALTEXEC = /usr/bin/true\n";
    g_event = event_settings{};
    g_event.instpath = kInst;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > sizeof(EVENTC_LOG_INFO)) return 0;  // a longer datagram is refused whole
    EVENTC_LOG_INFO rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, data, size);
    if (event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
        event_conv_byteorder(&rec, 1) != 0)
        return 0;
    accept_as(rec, true);
    accept_as(rec, false);
    return 0;
}
