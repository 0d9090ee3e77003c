// The cluster key as this host's configuration names it, and the clients' signing of
// requests with it. The key is taken from its file as the file is at each use, so that a
// daemon that runs on signs and checks with a key an administrator mended.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cs_mac.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "moxxml_session.h"

namespace cs {

std::shared_ptr<KeyFile> configured_key_file(std::string* why) {
    char path[1024] = {};
    int size = sizeof path;
    const int rc = xmllib_get_value(kClusterKeyPath, MOXXML_VALUE_STRING, path, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && path[0] == '\0')) return nullptr;
    if (rc != 0) {
        if (why != nullptr)
            *why = std::string(kClusterKeyPath) + " cannot be read(ret=" + std::to_string(rc) + ")";
        return std::make_shared<KeyFile>(std::string());
    }
    return std::make_shared<KeyFile>(path);
}

std::optional<std::vector<uint8_t>> configured_cluster_key(std::string* why) {
    std::string unnamed;
    std::shared_ptr<KeyFile> file = configured_key_file(&unnamed);
    if (file == nullptr) return std::vector<uint8_t>{};
    if (file->path().empty()) {
        if (why != nullptr) *why = unnamed;
        return std::nullopt;
    }
    std::string reason;
    std::optional<std::vector<uint8_t>> key = file->key(&reason);
    if (!key && why != nullptr) *why = "cluster key file(" + file->path() + ") " + reason;
    return key;
}

std::vector<uint8_t> process_cluster_key() {
    static KeyFile* file = [] {
        std::string path;
        if (geteuid() == 0) {
            moxxml::Session cfg("cs");
            if (cfg.load_config() == 0)
                if (std::shared_ptr<KeyFile> named = configured_key_file(nullptr))
                    path = named->path();
        }
        return new KeyFile(path);  // kept for the process's life
    }();
    if (file->path().empty()) return {};
    return file->key().value_or(std::vector<uint8_t>{});
}

std::string proof_table_path(std::string_view receiver) {
    char inst[1024] = {};
    if (xmllib_get_installpath(inst, sizeof inst) != 0 || inst[0] == '\0') return {};
    std::string dir(inst);
    if (dir.back() != '/') dir += '/';
    dir += "work/proof";
    // Root's alone: the table says which proofs were taken.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return dir + "/" + std::string(receiver) + ".taken";
}

bool ClientProof::keyed() {
    return key().has_value();
}

std::optional<std::vector<uint8_t>> ClientProof::key() {
    std::shared_ptr<KeyFile> file;
    {
        std::lock_guard lock(mutex_);
        file = file_;
    }
    if (file == nullptr) return std::nullopt;
    return file->key();
}

bool ClientProof::read_cluster_key(std::string* why) {
    if (geteuid() != 0) return true;
    std::string unnamed;
    std::shared_ptr<KeyFile> file = configured_key_file(&unnamed);
    bool usable = true;
    if (file != nullptr && file->path().empty()) {
        if (why != nullptr) *why = unnamed;
        usable = false;
        file.reset();
    } else if (file != nullptr) {
        std::string reason;
        usable = file->key(&reason).has_value();
        if (!usable && why != nullptr) *why = "cluster key file(" + file->path() + ") " + reason;
    }
    // Kept even while unreadable: the file may be mended while this process runs on.
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    return usable;
}

bool proof_sign_to_peer(std::span<const uint8_t> key, const ProofPlace& place, int fd,
                        std::span<uint8_t> request) {
    if (key.empty()) return false;
    sockaddr_storage self{}, peer{};
    socklen_t slen = sizeof self, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return false;
    return proof_sign(key, place, reinterpret_cast<sockaddr*>(&self),
                      reinterpret_cast<sockaddr*>(&peer), request);
}

bool ClientProof::sign(const ProofPlace& place, int fd, std::span<uint8_t> request) {
    std::optional<std::vector<uint8_t>> k = key();
    return k && proof_sign_to_peer(*k, place, fd, request);
}

}  // namespace cs
