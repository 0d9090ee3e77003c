// The raw request of moxapicl_cli: any request code with a payload given as raw bytes or
// built from typed fields, sent as one message of the API protocol and answered with the
// reply's code, status and payload as they arrived.
//
//   moxapicl_cli [-p PORT] [-b ADDR] HOST raw CODE [FIELD...]
//     FIELD: tN:TEXT  text in an N-byte field     i:NUM   32-bit integer, network order
//            h:NUM    32-bit integer, host order   x:HEX   bytes given in hexadecimal
//            zN      N zero bytes
//   HOST is a configured server (its first device address is used) or an address; the
//   port is -p's or "/root/cluster/api/port"; -b sends from that local address. As the
//   library does, root sends from a port below 1024 and signs with the cluster key.
#include "apicl_raw.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apicom.h"
#include "cs_io.h"
#include "cs_proof.h"
#include "moxapi.h"
#include "moxxml.h"

namespace {

std::optional<uint32_t> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end != '\0' || v < INT32_MIN || v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Appends one field; false for a field it does not understand.
bool add_field(const std::string& f, std::vector<uint8_t>* out) {
    auto put32 = [&](uint32_t v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out->insert(out->end(), p, p + 4);
    };
    size_t colon = f.find(':');
    std::string kind = f.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : f.substr(colon + 1);
    if (kind == "i" || kind == "h") {
        auto v = number(value);
        if (!v) return false;
        put32(kind == "i" ? htonl(*v) : *v);
        return true;
    }
    if (kind == "x") {
        if (value.size() % 2 != 0) return false;
        for (size_t i = 0; i < value.size(); i += 2) {
            auto v = number("0x" + value.substr(i, 2));
            if (!v) return false;
            out->push_back(static_cast<uint8_t>(*v));
        }
        return true;
    }
    if (!kind.empty() && (kind[0] == 't' || kind[0] == 'z')) {
        auto width = number(kind.substr(1));
        if (!width || *width > (1u << 20)) return false;
        size_t at = out->size();
        out->resize(at + *width, 0);
        if (kind[0] == 't') {
            if (colon == std::string::npos || value.size() >= *width) return false;
            std::memcpy(out->data() + at, value.data(), value.size());
        } else if (colon != std::string::npos) {
            return false;
        }
        return true;
    }
    return false;
}

std::string config_text(const std::string& path) {
    char buf[1024] = {};
    int size = sizeof(buf);
    if (xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size) != 0) return "";
    return buf;
}

// The server's first device address, or the host text itself.
std::string address_of(const std::string& host) {
    int size = 0;
    std::string path = "/root/server@" + host + "/device";
    if (xmllib_enum_value(path.c_str(), nullptr, &size) == MOX_XMLERR_NOTENOUGH_SIZE) {
        std::vector<char> b(static_cast<size_t>(size));
        if (xmllib_enum_value(path.c_str(), b.data(), &size) == 0)
            for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
                std::string info =
                    config_text(path + "@" + (b.data() + i * MOXXML_ENUM_ENTRY_LEN) + "/info");
                info = info.substr(0, info.find('/'));
                in6_addr any{};
                if (inet_pton(AF_INET, info.c_str(), &any) == 1 ||
                    inet_pton(AF_INET6, info.c_str(), &any) == 1)
                    return info;
            }
    }
    return host;
}

int connect_to(const std::string& addr, const std::string& port, const std::string& from) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(addr.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int sock = -1;
    for (addrinfo* p = res; p != nullptr && sock < 0; p = p->ai_next) {
        sock = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (sock < 0) continue;
        cs::ConnectLimits limits;
        limits.from_reserved_port = true;
        addrinfo* own = nullptr;
        if (!from.empty()) {
            addrinfo oh{};
            oh.ai_family = p->ai_family;
            oh.ai_socktype = SOCK_STREAM;
            if (getaddrinfo(from.c_str(), nullptr, &oh, &own) != 0) {
                close(sock);
                sock = -1;
                continue;
            }
            limits.source = own->ai_addr;
            limits.source_len = own->ai_addrlen;
        }
        if (!cs::connect_within(sock, p->ai_addr, p->ai_addrlen, limits).ok()) {
            close(sock);
            sock = -1;
        }
        if (own != nullptr) freeaddrinfo(own);
    }
    freeaddrinfo(res);
    return sock;
}

}  // namespace

int apicl_raw(const std::string& host, int port, const std::string& from,
              const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    auto code = number(args[0]);
    if (!code) return 2;
    std::vector<uint8_t> payload;
    for (size_t i = 1; i < args.size(); ++i)
        if (!add_field(args[i], &payload)) {
            std::fprintf(stderr, "moxapicl_cli: bad field \"%s\"\n", args[i].c_str());
            return 2;
        }
    bool config = xmllib_init("apicl") == 0 && xmllib_load_config() == 0;
    std::string addr = config ? address_of(host) : host;
    cs::ClientProof proof;
    if (config) proof.read_cluster_key(nullptr);
    std::string portText =
        port > 0 ? std::to_string(port) : (config ? config_text("/root/cluster/api/port") : "");
    if (config) {
        xmllib_unload_config();
        xmllib_term();
    }
    if (portText.empty()) {
        std::fprintf(stderr, "moxapicl_cli: no API port\n");
        return 1;
    }
    int sock = connect_to(addr, portText, from);
    if (sock < 0) {
        std::printf("connect %s:%s failed\n", addr.c_str(), portText.c_str());
        return 1;
    }
    std::vector<uint8_t> msg(MOXAPI_HDR_SIZE + payload.size());
    MOXAPI_HDR hdr{};
    std::memcpy(hdr.magicwd, MOXAPI_MAGIC, sizeof(MOXAPI_MAGIC));
    std::memcpy(hdr.version, MOXAPI_VERSION, sizeof(MOXAPI_VERSION));
    std::memcpy(hdr.clsinfo.type, "cli", 3);
    hdr.code = static_cast<int32_t>(htonl(*code));
    hdr.allsize = htonl(static_cast<uint32_t>(payload.size()));
    hdr.size = htonl(static_cast<uint32_t>(payload.size()));
    std::memcpy(msg.data(), &hdr, sizeof hdr);
    if (!payload.empty()) std::memcpy(msg.data() + MOXAPI_HDR_SIZE, payload.data(), payload.size());
    proof.sign({MOXAPI_PROOF_PROTOCOL, MOXAPI_PROOF_HEAD_AT, MOXAPI_PROOF_TAG_AT}, sock, msg);
    int rc = send_data(sock, msg.data(), msg.size(), 0);
    void* reply = nullptr;
    size_t size = 0;
    if (rc == 0) rc = recv_data(sock, &reply, &size, 0);
    close(sock);
    if (rc != 0) {
        std::printf("raw failed %#x\n", static_cast<unsigned>(rc));
        return 1;
    }
    MOXAPI_HDR rep{};
    std::memcpy(&rep, reply, sizeof rep);
    uint32_t status = ntohl(static_cast<uint32_t>(rep.status));
    uint32_t psize = ntohl(rep.size);
    std::printf("code %#x status %#x size %u\n", ntohl(static_cast<uint32_t>(rep.code)), status,
                psize);
    const auto* p = static_cast<const uint8_t*>(reply) + MOXAPI_HDR_SIZE;
    size_t n = std::min<size_t>(psize, size - MOXAPI_HDR_SIZE);
    for (size_t off = 0; off < n; off += 16) {
        std::printf("%08zx ", off);
        for (size_t i = off; i < off + 16 && i < n; ++i) std::printf(" %02x", p[i]);
        std::printf("  ");
        for (size_t i = off; i < off + 16 && i < n; ++i)
            std::putchar(p[i] >= 0x20 && p[i] < 0x7f ? p[i] : '.');
        std::printf("\n");
    }
    std::free(reply);
    return status == 0 ? 0 : 1;
}
