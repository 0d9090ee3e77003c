// The cluster key and the HMAC-SHA-256 under it that heartbeats and alert datagrams carry
// when an administrator configured a key file. The crypto library is opened by name at the
// first keyed use: most clusters run without a key, and the library mapped and relocated
// in every daemon would keep 1.4 MiB resident each.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cs {

inline constexpr size_t kMacLen = 32;
using Mac = std::array<uint8_t, kMacLen>;

// The configuration key naming the cluster key file (a path, best absolute).
inline constexpr const char* kClusterKeyPath = "/root/cluster/heartbeat/keyfile";

// The bytes of a key file, as they are (1 to 65536 of them); nullopt with `why` when it
// cannot be read, is empty or larger.
std::optional<std::vector<uint8_t>> read_key_file(const std::string& path, std::string* why);

// A key file as it is now, for a daemon that runs on while an administrator mends the key:
// read again at the first use after the file changed (another file, size, modification or
// change time, so that a copy that keeps the old time is seen too), else served from what
// was read. Safe between threads.
class KeyFile {
  public:
    explicit KeyFile(std::string path) : path_(std::move(path)) {}
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    const std::string& path() const { return path_; }
    // The key, or nullopt with `why` when the file cannot be read, is empty or larger, or
    // the crypto library is missing.
    std::optional<std::vector<uint8_t>> key(std::string* why = nullptr);

  private:
    const std::string path_;
    std::mutex mutex_;
    bool read_ = false;
    struct stat seen_ {};
    std::optional<std::vector<uint8_t>> key_;
    std::string why_;
};

// Whether the crypto library is there to make MACs; `why` says what is missing.
bool mac_ready(std::string* why);

// HMAC-SHA-256 of data under key; false when the crypto library is missing.
bool mac_of(std::span<const uint8_t> key, std::span<const uint8_t> data, Mac& out);

// Compares in a time that does not depend on where the bytes differ.
bool mac_equal(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace cs
