// The texts moxddnsw makes and reads: the checks of the settings that go into the update
// file, the update file itself, and the look-up tool's answer.
#pragma once

#include <string>
#include <string_view>

// A host name: labels of letters, digits, "-" and "_" between dots, or an address.
bool ddnsw_is_hostname(std::string_view text);
// A TSIG key name of [A-Za-z0-9.:_-] ("hmac-sha256:name"), and its base64 secret.
bool ddnsw_is_keyname(std::string_view text);
bool ddnsw_is_base64(std::string_view text);

struct DdnsRecord {
    std::string dnssvname;
    int dnssvport = 53;
    std::string keyname;
    std::string keyvalue;
    std::string ddnsname;
    int recordttl = 10;
    std::string ddnsip;
};
// The update tool's input: server line, key line when both key parts are set, the update.
std::string ddnsw_update_text(const DdnsRecord& r);

// Whether the look-up output shows the name at the address: a line after the one naming
// `name` (or that line itself) whose last word is the address, compared as addresses, so
// that "2001:DB8::05" matches "2001:db8::5" and "198.18.6.5" never matches "198.18.6.50".
bool ddnsw_lookup_shows(std::string_view output, std::string_view name, std::string_view ip);
