// The dynamic DNS monitor's texts from outside: the look-up tool's answer (any bytes a DNS
// server's reply may lead it to print) and the configured names, address and key. A
// setting that passes its check never brings a line break or a blank into the update file.
#include <string>
#include <string_view>

#include "ddnsw_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    const std::string_view head = in.substr(0, cut);
    const std::string_view tail = cut == std::string_view::npos ? "" : in.substr(cut + 1);
    ddnsw_lookup_shows(tail, head, "198.18.6.5");
    ddnsw_lookup_shows(tail, head, "2001:db8::5");
    ddnsw_lookup_shows(in, "host.example.test", head);
    DdnsRecord r;
    r.dnssvname = r.ddnsname = std::string(head);
    r.keyname = std::string(head);
    r.keyvalue = std::string(head);
    r.ddnsip = "198.18.6.5";
    if (ddnsw_is_hostname(head) && ddnsw_is_keyname(head) && ddnsw_is_base64(head)) {
        const std::string text = ddnsw_update_text(r);
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        if (lines != 5) __builtin_trap();
    }
    for (char c : head)
        if ((c == '\n' || c == ' ' || c == '\r') &&
            (ddnsw_is_hostname(head) || ddnsw_is_keyname(head) || ddnsw_is_base64(head)))
            __builtin_trap();
    return 0;
}
