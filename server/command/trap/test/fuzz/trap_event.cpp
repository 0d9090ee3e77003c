// moxtrap's event and destination as the command reads them: the input split at NUL bytes.
// The fields before the first empty one are the command line after the program name (at
// most 16); the nine after it are one destination (version text, community, agent
// address) and the enterprise and five binding names. Whatever the command line, the event
// fields stay within the event record's sizes; a message that is built is one whole BER
// sequence whose length covers exactly the bytes handed to the socket.
#include <cstdlib>
#include <string>
#include <vector>

#include "trap.h"

namespace {

// Length of the outer item's header and its content, or false when it is no definite
// length of at most four bytes.
bool outer_item(const Bytes& msg, size_t& header, size_t& content) {
    if (msg.size() < 2 || msg[0] != 0x30) return false;
    if (msg[1] < 0x80) {
        header = 2;
        content = msg[1];
        return true;
    }
    const size_t n = msg[1] & 0x7F;
    if (n == 0 || n > 4 || msg.size() < 2 + n) return false;
    content = 0;
    for (size_t i = 0; i < n; ++i) content = content << 8 | msg[2 + i];
    header = 2 + n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields{""};
    for (size_t i = 0; i < size && fields.size() < 40; ++i) {
        if (data[i] == '\0') {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<std::string> args{"moxtrap"};
    size_t at = 0;
    while (at < fields.size() && !fields[at].empty() && args.size() <= 16)
        args.push_back(fields[at++]);
    ++at;
    auto next = [&]() -> std::string { return at < fields.size() ? fields[at++] : std::string(); };

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    cmdinfo_t info;
    trap_get_args(static_cast<int>(args.size()), argv.data(), info.parginfo);
    const arginfo_t& a = info.parginfo;
    if (a.modtype.size() >= kModtypeSize || a.srchost.size() >= kHostSize ||
        a.timestamp.size() >= kTimestampSize)
        std::abort();

    confinfo_t dest;
    dest.snmpver = next();
    dest.snmpcom = next();
    info.agentaddr = next();
    oidinfo_t& o = info.poidinfo;
    for (std::string* s :
         {&o.enterprise, &o.message, &o.evtid, &o.timestamp, &o.srchost, &o.modtype})
        *s = next();
    sendinfo_t entry;
    if (trap_create_data(info, dest, entry) == 0) {
        size_t header = 0;
        size_t content = 0;
        if (!outer_item(entry.pdata, header, content) || header + content != entry.pdata.size() ||
            entry.datasize != static_cast<int32_t>(entry.pdata.size()))
            std::abort();
    } else if (!entry.pdata.empty()) {
        std::abort();
    }
    return 0;
}
