// How a request that crosses servers proves that root sent it. A server's address says
// nothing of who owns the socket on that server: every local user there reaches us from
// it. With the cluster key (a file only root reads), each request carries a proof: a head
// of a marker, the sending time and random bytes, and a tag, the first 16 bytes of the
// HMAC-SHA-256 under the key over the protocol's name, the receiver's address and port, the
// sender's address and the whole request with the tag's bytes zeroed. Without a key, the
// proof is the source port: only root binds one below 1024. Where head and tag travel is
// each protocol's choice (fields its receivers never read); the receiver keeps the nonces
// it saw within the time window in a file that outlives it, so that a request recorded on
// the wire is not served twice, not even by the receiver's next run.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cs_mac.h"

namespace cs {

inline constexpr size_t kProofHeadLen = 16;
inline constexpr size_t kProofTagLen = 16;

// Head: marker 0x01 'P' (no text field starts so), form 1, a zero byte, the sending time
// in seconds since the epoch (32 bits, network order), then 8 random bytes.
inline constexpr uint8_t kProofMarker0 = 0x01, kProofMarker1 = 'P', kProofForm = 1;

// Where the head and the tag lie in a protocol's request.
struct ProofPlace {
    std::string_view protocol;  // mixed into the MAC: a proof serves one protocol only
    size_t head_at = 0;
    size_t tag_at = 0;
};

// Writes the head (time `now`) and the tag into `request` for a request from `from` (our
// end of the connection) to `to`; false when the request is too short for the place, an
// address is no IP address or the crypto library is missing.
bool proof_sign(std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* from,
                const sockaddr* to, std::span<uint8_t> request,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

enum class ProofVerdict {
    proven,
    absent,      // no head where the proof belongs
    forged,      // a head whose tag is not the key's (or the crypto library is missing)
    stale,       // the sending time is outside the window around this server's clock
    replayed,    // this nonce was taken already
    unrecorded,  // the file of the nonces taken cannot be read or written
};

const char* proof_verdict_text(ProofVerdict v);

// The receiving side: the nonces taken within the window, at most `capacity` of them.
// When full, the oldest is let go and no request sent before it is taken any longer, so
// that the bound never lets a recorded request through. Safe between threads; one made by
// kept_in also between processes and from one run of its daemon to the next.
class ProofChecker {
  public:
    explicit ProofChecker(std::chrono::seconds window = std::chrono::seconds(120),
                          size_t capacity = 65536)
        : window_(window), capacity_(capacity) {}
    ProofChecker(const ProofChecker&) = delete;
    ProofChecker& operator=(const ProofChecker&) = delete;

    // A checker whose nonces are kept in the file at `path` (made when missing, mode 0600):
    // shared with every process that checks with the same file, forked children included,
    // and with the daemon's next run, which a restart would otherwise hand every request
    // recorded in the window before it. nullptr for an empty path. A check that cannot
    // use the file refuses the request (unrecorded).
    static std::unique_ptr<ProofChecker> kept_in(
        std::string path, std::chrono::seconds window = std::chrono::seconds(120),
        size_t capacity = 4096);

    // Checks the proof of `request`, received from `peer` at `self` (our end of the
    // connection). The tag's bytes are left zeroed, as the sender had them when it made
    // the tag.
    ProofVerdict check(
        std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* peer,
        const sockaddr* self, std::span<uint8_t> request,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  private:
    struct Seen {
        uint32_t time;
        std::array<uint8_t, 8> random;
        auto operator<=>(const Seen&) const = default;
    };
    std::chrono::seconds window_;
    size_t capacity_;
    std::mutex mutex_;
    std::set<Seen> seen_;
    std::deque<Seen> order_;     // in the order taken, to let the oldest go
    int64_t floor_ = INT64_MIN;  // sending times at or below it are refused
    std::string file_;           // kept_in: the file of the nonces
    ProofVerdict take(const Seen& s, int64_t clock);
    ProofVerdict take_kept(const Seen& s, int64_t clock);
};

// A peer whose source port only root can bind on its host: below 1024. This host's own
// setting of the first unprivileged port says nothing of the sender's.
bool from_reserved_port(const sockaddr* peer);

// Binds the unbound TCP socket `fd` of `family` to a free port below 1024 (at the address
// of `source` when given, else the wildcard), tried from a random start, with SO_REUSEADDR
// so that ports this host's connections left in time-wait serve connections to other
// peers. The port, or nullopt when none could be bound (this process may not, or every one
// is taken).
std::optional<uint16_t> bind_reserved_port(int fd, int family, const sockaddr* source = nullptr);

}  // namespace cs

namespace cs {

// The cluster key file named in the loaded configuration (xmllib_load_config), read again
// when it changes: nullptr when none is named; with `why` one whose key() is never there
// when the setting cannot be read.
std::shared_ptr<KeyFile> configured_key_file(std::string* why);

// The cluster key named in the loaded configuration: its bytes; empty when none is named;
// nullopt with `why` when one is named but cannot be used (the file unreadable, as to any
// user but root, or the crypto library missing).
std::optional<std::vector<uint8_t>> configured_cluster_key(std::string* why);

// The cluster key of this host's configuration for a client that keeps none loaded: the
// file's name read once per process (a session of its own loads the configuration), the
// key as the file holds it at each call, and only by root, whose file it is; empty
// otherwise.
std::vector<uint8_t> process_cluster_key();

// The file below the install path's work area that keeps the proofs `receiver` (a name
// per daemon and protocol) took, its folder made when missing; empty when the install
// path is unknown or the folder cannot be made.
std::string proof_table_path(std::string_view receiver);

// proof_sign from our end of the connected socket `fd` to its peer; false without a key.
bool proof_sign_to_peer(std::span<const uint8_t> key, const ProofPlace& place, int fd,
                        std::span<uint8_t> request);

// A request's proof made with the key of this host's configuration, for a client: the
// configuration is read once per process, and a process that cannot read the key (any
// user but root) signs nothing.
class ClientProof {
  public:
    // Signs `request` for `fd`'s peer when a key is there (as its file holds it now);
    // true when signed.
    bool sign(const ProofPlace& place, int fd, std::span<uint8_t> request);
    // Takes the configured cluster key file when root runs this process (the key file is
    // root's alone, so any other user's requests prove nothing). False, with why, when
    // root's key cannot be read: the requests then carry no signature.
    bool read_cluster_key(std::string* why);
    // A key is there: the signature proves root, and no port below 1024 need be taken.
    bool keyed();

  private:
    std::optional<std::vector<uint8_t>> key();
    std::mutex mutex_;
    std::shared_ptr<KeyFile> file_;
};

}  // namespace cs
