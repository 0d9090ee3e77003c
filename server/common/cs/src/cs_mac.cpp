// The cluster key file and HMAC-SHA-256 through the crypto library opened by name.
#include "cs_mac.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace cs {
namespace {

// Loads three crypto functions at run time and builds keyed digests, digest comparison and a
// cached key file on them. The key and digest calls reach the library through crypto(), which
// resolves the functions once per process and remembers a failure just as it does a success.
struct Crypto {
    decltype(&HMAC) hmac = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&CRYPTO_memcmp) memcmp = nullptr;
};

// Written only inside the call_once below, so it may be read without a lock by code that has
// called crypto() first.
std::string gcrypto_error;

const Crypto* crypto() {
    static Crypto c;
    static bool ready = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the rest of the process.
        void* lib = dlopen(MOX_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = dlerror();
            gcrypto_error = why != nullptr ? why : MOX_LIBCRYPTO_SONAME;
            return;
        }
        c.hmac = reinterpret_cast<decltype(c.hmac)>(dlsym(lib, "HMAC"));
        c.sha256 = reinterpret_cast<decltype(c.sha256)>(dlsym(lib, "EVP_sha256"));
        c.memcmp = reinterpret_cast<decltype(c.memcmp)>(dlsym(lib, "CRYPTO_memcmp"));
        ready = c.hmac != nullptr && c.sha256 != nullptr && c.memcmp != nullptr;
        if (!ready)
            gcrypto_error = MOX_LIBCRYPTO_SONAME ": HMAC, EVP_sha256 or CRYPTO_memcmp missing";
    });
    return ready ? &c : nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_key_file(const std::string& path, std::string* why) {
    constexpr std::streamsize kMaxKey = 65536;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> key;
    if (file) {
        // One byte more than the limit is asked for, so that a file of 65537 bytes or more shows
        // up as too large and is not silently cut to a valid-looking key.
        key.resize(kMaxKey + 1);
        file.read(reinterpret_cast<char*>(key.data()), kMaxKey + 1);
        key.resize(static_cast<size_t>(file.gcount()));
    }
    // A file shorter than the request sets the fail and eof bits together, which is the normal
    // case; failure without eof is a real error, such as a file that did not open.
    if (!file && !file.eof()) {
        if (why != nullptr) *why = "cannot be read(errno:" + std::to_string(errno) + ")";
        return std::nullopt;
    }
    if (key.empty() || key.size() > static_cast<size_t>(kMaxKey)) {
        if (why != nullptr) *why = "is empty or larger than " + std::to_string(kMaxKey) + " bytes";
        return std::nullopt;
    }
    return key;
}

std::optional<std::vector<uint8_t>> KeyFile::key(std::string* why) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    const bool there = stat(path_.c_str(), &st) == 0;
    // The result is reused only while device, inode, size and both times are unchanged, and a
    // failed read is remembered the same way. A change of permissions alters the ctime, so it
    // leads to a new read; a missing file is tried again at each call.
    const bool same = there && read_ && st.st_dev == seen_.st_dev && st.st_ino == seen_.st_ino &&
                      st.st_size == seen_.st_size && st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                      st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
                      st.st_ctim.tv_sec == seen_.st_ctim.tv_sec &&
                      st.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec;
    if (!same) {
        // Taken before the read: a write that ends after it changes the times again, and
        // the next use reads the file once more.
        seen_ = st;
        read_ = there;
        why_.clear();
        key_ = read_key_file(path_, &why_);
        // A key that was read is still refused when no digest can be computed with it, and why_
        // then names the library problem.
        if (key_ && !mac_ready(&why_)) key_.reset();
    }
    if (!key_ && why != nullptr) *why = why_;
    return key_;
}

bool mac_ready(std::string* why) {
    if (crypto() != nullptr) return true;
    if (why != nullptr) *why = gcrypto_error;
    return false;
}

bool mac_of(std::span<const uint8_t> key, std::span<const uint8_t> data, Mac& out) {
    const Crypto* c = crypto();
    if (c == nullptr) return false;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // The output is filled only after the digest came back with exactly kMacLen bytes; on false
    // the caller's buffer is untouched.
    if (c->hmac(c->sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                mac, &len) == nullptr ||
        len != kMacLen)
        return false;
    std::memcpy(out.data(), mac, kMacLen);
    return true;
}

bool mac_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    const Crypto* c = crypto();
    if (c != nullptr) return c->memcmp(a, b, n) == 0;
    // Without the library the differences are gathered over all n bytes with no early exit, so the
    // time taken does not tell where the first mismatch lies.
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace cs
