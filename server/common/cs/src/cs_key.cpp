// The cluster key as this host's configuration names it, and the clients' signing of
// requests with it.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cs_mac.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "moxxml_session.h"

namespace cs {

std::optional<std::vector<uint8_t>> configured_cluster_key(std::string* why) {
    char path[1024] = {};
    int size = sizeof path;
    const int rc = xmllib_get_value(kClusterKeyPath, MOXXML_VALUE_STRING, path, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && path[0] == '\0'))
        return std::vector<uint8_t>{};
    if (rc != 0) {
        if (why != nullptr)
            *why = std::string(kClusterKeyPath) + " cannot be read(ret=" + std::to_string(rc) + ")";
        return std::nullopt;
    }
    std::string reason;
    std::optional<std::vector<uint8_t>> key = read_key_file(path, &reason);
    if (key && !mac_ready(&reason)) key.reset();
    if (!key && why != nullptr) *why = std::string("cluster key file(") + path + ") " + reason;
    return key;
}

const std::vector<uint8_t>& process_cluster_key() {
    static const std::vector<uint8_t>* key = [] {
        auto* k = new std::vector<uint8_t>;  // kept for the process's life
        if (geteuid() != 0) return k;
        moxxml::Session cfg("cs");
        if (cfg.load_config() != 0) return k;
        if (std::optional<std::vector<uint8_t>> read = configured_cluster_key(nullptr))
            *k = std::move(*read);
        return k;
    }();
    return *key;
}

bool ClientProof::keyed() {
    std::lock_guard lock(mutex_);
    return !key_.empty();
}

void ClientProof::set_key(std::vector<uint8_t> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

bool ClientProof::read_cluster_key(std::string* why) {
    if (geteuid() != 0) return true;
    std::optional<std::vector<uint8_t>> key = configured_cluster_key(why);
    set_key(key ? std::move(*key) : std::vector<uint8_t>{});
    return key.has_value();
}

bool proof_sign_to_peer(std::span<const uint8_t> key, const ProofPlace& place, int fd,
                        std::span<uint8_t> request) {
    if (key.empty()) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return proof_sign(key, place, reinterpret_cast<sockaddr*>(&peer), request);
}

bool ClientProof::sign(const ProofPlace& place, int fd, std::span<uint8_t> request) {
    std::vector<uint8_t> key;
    {
        std::lock_guard lock(mutex_);
        if (key_.empty()) return false;
        key = key_;
    }
    return proof_sign_to_peer(key, place, fd, request);
}

}  // namespace cs
