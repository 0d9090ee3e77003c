// The cluster key of the alert synchronisation. Any host that can send from a server's
// address could otherwise file records in every alert log: with a key, each datagram
// carries a MAC of its bytes under it, and the receiver drops what has none or a wrong one.
// The key is taken from its file as the file is at each datagram: the daemon runs on under
// its keeper while an administrator mends a wrong key.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alert_internal.h"
#include "cs_mac.h"
#include "moxalertmsg.h"

namespace {

using namespace alertlog;

std::unique_ptr<cs::KeyFile> gkey;  // null: unkeyed

// The key as its file holds it now; nullopt (nothing signed, nothing taken) while the file
// cannot be read.
std::optional<std::vector<uint8_t>> current_key() {
    std::string why;
    std::optional<std::vector<uint8_t>> key = gkey->key(&why);
    if (!key) ALT_LOG(kError, "cluster key file(%s) %s", gkey->path().c_str(), why.c_str());
    return key;
}

std::span<const uint8_t> bytes(const char* p, size_t n) {
    return {reinterpret_cast<const uint8_t*>(p), n};
}

}  // namespace

int alert_key_load(const char* path) {
    gkey.reset();
    if (path == nullptr || path[0] == '\0') {
        // Said once at start: the alert logs then take any datagram from a server's address.
        ALT_LOG(kWarn, "alert datagrams run unkeyed: no cluster key file at %s",
                cs::kClusterKeyPath);
        return 0;
    }
    std::string why;
    auto file = std::make_unique<cs::KeyFile>(path);
    std::optional<std::vector<uint8_t>> key = cs::read_key_file(path, &why);
    if (!key) {
        ALT_LOG(kError, "cluster key file(%s) %s", path, why.c_str());
        return -1;
    }
    if (!cs::mac_ready(&why)) {
        ALT_LOG(kError, "keyed alert datagrams impossible: the crypto library cannot be loaded(%s)",
                why.c_str());
        return -1;
    }
    gkey = std::move(file);
    ALT_LOG(kInfo, "keyed check of alert datagrams on(key file:%s)", path);
    return 0;
}

int alert_keyed(void) {
    return gkey == nullptr ? 0 : 1;
}

int alert_sign(char* buf, int len) {
    if (gkey == nullptr) return len;
    if (buf == nullptr || len < 0) return -1;
    const std::optional<std::vector<uint8_t>> key = current_key();
    cs::Mac mac{};
    if (!key || !cs::mac_of(*key, bytes(buf, static_cast<size_t>(len)), mac)) return -1;
    al_msg_trailer t{};
    std::memcpy(t.mark, AL_MSG_TRAILER_MARK, sizeof t.mark);
    std::memcpy(t.mac, mac.data(), sizeof t.mac);
    std::memcpy(buf + len, &t, sizeof t);
    return len + AL_MSG_TRAILER_LEN;
}

int alert_verify(const char* buf, int len) {
    if (gkey == nullptr) return len;
    if (buf == nullptr || len < AL_MSG_HEADER_LEN + AL_MSG_TRAILER_LEN) return -1;
    const size_t signed_len = static_cast<size_t>(len - AL_MSG_TRAILER_LEN);
    uint32_t data_len = 0;
    std::memcpy(&data_len, buf + offsetof(al_msg_header, data_len), sizeof data_len);
    // The trailer follows the payload exactly: no bytes between or after to hide in.
    if (ntohl(data_len) != signed_len - AL_MSG_HEADER_LEN) return -1;
    al_msg_trailer t{};
    std::memcpy(&t, buf + signed_len, sizeof t);
    if (std::memcmp(t.mark, AL_MSG_TRAILER_MARK, sizeof t.mark) != 0) return -1;
    const std::optional<std::vector<uint8_t>> key = current_key();
    cs::Mac mac{};
    if (!key || !cs::mac_of(*key, bytes(buf, signed_len), mac) ||
        !cs::mac_equal(mac.data(), t.mac, sizeof t.mac))
        return -1;
    return static_cast<int>(signed_len);
}
