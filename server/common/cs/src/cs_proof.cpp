// The proof of a request between servers: its MAC over the request and between whom it was
// sent, its nonce's freshness, and the reserved source port of clusters without a key.
#include "cs_proof.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "cs_fd.h"
#include "cs_io.h"
#include "cs_lowport.h"
#include "cs_mac.h"

namespace cs {
namespace {

constexpr size_t kTimeAt = 4, kRandomAt = 8;

// An address as 16 bytes, IPv4 in its IPv4-mapped form (as a dual-stack server sees it),
// and its port.
bool address_bytes(const sockaddr* sa, uint8_t* out16, uint16_t* port) {
    if (sa == nullptr) return false;
    std::memset(out16, 0, 16);
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out16[10] = out16[11] = 0xff;
        std::memcpy(out16 + 12, &in->sin_addr, 4);
        *port = in->sin_port;
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(out16, &in6->sin6_addr, 16);
        *port = in6->sin6_port;
    } else {
        return false;
    }
    return true;
}

// Who the request is between: the receiver's address and port, then the sender's address
// (not its port, which the sender's kernel picks). A proof made for one server is no proof
// at another, and one recorded from a server is no proof from any other host.
bool ends_bytes(const sockaddr* from, const sockaddr* to, std::array<uint8_t, 34>* out) {
    uint16_t to_port = 0, from_port = 0;
    if (!address_bytes(to, out->data(), &to_port) ||
        !address_bytes(from, out->data() + 18, &from_port))
        return false;
    std::memcpy(out->data() + 16, &to_port, 2);
    return true;
}

bool fits(const ProofPlace& place, size_t size) {
    return place.head_at + kProofHeadLen <= size && place.tag_at + kProofTagLen <= size &&
           (place.head_at + kProofHeadLen <= place.tag_at ||
            place.tag_at + kProofTagLen <= place.head_at);
}

// The tag of a request whose tag bytes are zero.
bool tag_of(std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* from,
            const sockaddr* to, std::span<const uint8_t> request,
            std::array<uint8_t, kProofTagLen>* tag) {
    std::array<uint8_t, 34> end{};
    if (key.empty() || !ends_bytes(from, to, &end)) return false;
    std::vector<uint8_t> data;
    data.reserve(place.protocol.size() + 1 + end.size() + request.size());
    data.insert(data.end(), place.protocol.begin(), place.protocol.end());
    data.push_back(0);
    data.insert(data.end(), end.begin(), end.end());
    data.insert(data.end(), request.begin(), request.end());
    Mac mac{};
    if (!mac_of(key, data, mac)) return false;
    std::memcpy(tag->data(), mac.data(), kProofTagLen);
    return true;
}

uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

bool proof_sign(std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* from,
                const sockaddr* to, std::span<uint8_t> request,
                std::chrono::system_clock::time_point now) {
    if (!fits(place, request.size())) return false;
    uint8_t* head = request.data() + place.head_at;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    const auto t = static_cast<uint32_t>(secs.count());
    head[0] = kProofMarker0;
    head[1] = kProofMarker1;
    head[2] = kProofForm;
    head[3] = 0;
    const uint8_t be[4] = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    std::memcpy(head + kTimeAt, be, 4);
    if (getrandom(head + kRandomAt, kProofHeadLen - kRandomAt, 0) !=
        static_cast<ssize_t>(kProofHeadLen - kRandomAt))
        return false;
    std::memset(request.data() + place.tag_at, 0, kProofTagLen);
    std::array<uint8_t, kProofTagLen> tag{};
    if (!tag_of(key, place, from, to, request, &tag)) return false;
    std::memcpy(request.data() + place.tag_at, tag.data(), kProofTagLen);
    return true;
}

const char* proof_verdict_text(ProofVerdict v) {
    switch (v) {
        case ProofVerdict::proven:
            return "proven";
        case ProofVerdict::absent:
            return "no proof";
        case ProofVerdict::forged:
            return "a proof not made with the cluster key";
        case ProofVerdict::stale:
            return "a proof sent outside the time window";
        case ProofVerdict::replayed:
            return "a proof taken before (a replay)";
        case ProofVerdict::unrecorded:
            return "a proof this server cannot record as taken (its table of proofs is unusable)";
    }
    return "?";
}

ProofVerdict ProofChecker::check(std::span<const uint8_t> key, const ProofPlace& place,
                                 const sockaddr* peer, const sockaddr* self,
                                 std::span<uint8_t> request,
                                 std::chrono::system_clock::time_point now) {
    if (!fits(place, request.size())) return ProofVerdict::absent;
    const uint8_t* head = request.data() + place.head_at;
    if (head[0] != kProofMarker0 || head[1] != kProofMarker1 || head[2] != kProofForm)
        return ProofVerdict::absent;
    std::array<uint8_t, kProofTagLen> sent{};
    uint8_t* tag_bytes = request.data() + place.tag_at;
    std::memcpy(sent.data(), tag_bytes, kProofTagLen);
    std::memset(tag_bytes, 0, kProofTagLen);
    std::array<uint8_t, kProofTagLen> want{};
    if (!tag_of(key, place, peer, self, request, &want) ||
        !mac_equal(want.data(), sent.data(), kProofTagLen))
        return ProofVerdict::forged;
    Seen s{read_be32(head + kTimeAt), {}};
    std::memcpy(s.random.data(), head + kRandomAt, s.random.size());
    const int64_t at = s.time;
    const int64_t clock =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (at < clock - window_.count() || at > clock + window_.count()) return ProofVerdict::stale;
    return file_.empty() ? take(s, clock) : take_kept(s, clock);
}

ProofVerdict ProofChecker::take(const Seen& s, int64_t clock) {
    std::lock_guard lock(mutex_);
    if (int64_t(s.time) <= floor_) return ProofVerdict::stale;
    // Nonces older than the window can never be taken again: they need no keeping.
    while (!order_.empty() && int64_t(order_.front().time) < clock - window_.count()) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    if (!seen_.insert(s).second) return ProofVerdict::replayed;
    order_.push_back(s);
    while (order_.size() > capacity_) {
        floor_ = std::max<int64_t>(floor_, order_.front().time);
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return ProofVerdict::proven;
}

// The file of the proofs taken: a head, then a ring of `capacity` nonces, the oldest
// overwritten by the next; one overwritten while still inside the window raises the floor.
// It outlives the daemon, so that a restarted one still knows what its last run took
// within the window. Opened for each check and locked with flock on that opening: the
// lock then parts threads and forked children alike, and a holder's death releases it.
namespace {

struct KeptHead {
    char magic[8];
    uint32_t capacity;
    uint32_t unused;
    int64_t floor;
    uint64_t next;
};
static_assert(sizeof(KeptHead) == 32);

struct KeptEntry {
    uint32_t time;
    uint8_t random[8];
};
static_assert(sizeof(KeptEntry) == 12);

constexpr char kKeptMagic[8] = {'M', 'O', 'X', 'P', 'R', 'F', '1', '\0'};

}  // namespace

std::unique_ptr<ProofChecker> ProofChecker::kept_in(std::string path, std::chrono::seconds window,
                                                    size_t capacity) {
    if (path.empty() || capacity == 0 || capacity > UINT32_MAX) return nullptr;
    auto checker = std::make_unique<ProofChecker>(window, capacity);
    checker->file_ = std::move(path);
    return checker;
}

ProofVerdict ProofChecker::take_kept(const Seen& s, int64_t clock) {
    cs::UniqueFd fd(open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return ProofVerdict::unrecorded;
    int rc;
    while ((rc = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return ProofVerdict::unrecorded;
    const size_t bytes = sizeof(KeptHead) + capacity_ * sizeof(KeptEntry);
    std::vector<uint8_t> table(bytes);
    auto* head = reinterpret_cast<KeptHead*>(table.data());
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return ProofVerdict::unrecorded;
    const bool readable = static_cast<size_t>(st.st_size) == bytes &&
                          pread_exact(fd.get(), table.data(), bytes, 0).ok() &&
                          std::memcmp(head->magic, kKeptMagic, sizeof kKeptMagic) == 0 &&
                          head->capacity == capacity_;
    if (!readable) {
        // A new file knows no proofs, and none was taken before it. A damaged one (or one
        // of another size) may have: what it could have held is refused for the window.
        const bool fresh = st.st_size == 0;
        std::fill(table.begin(), table.end(), 0);
        std::memcpy(head->magic, kKeptMagic, sizeof kKeptMagic);
        head->capacity = static_cast<uint32_t>(capacity_);
        head->floor = fresh ? INT64_MIN : clock + window_.count();
        if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0 ||
            !pwrite_all(fd.get(), table.data(), bytes, 0).ok())
            return ProofVerdict::unrecorded;
    }
    if (int64_t(s.time) <= head->floor) return ProofVerdict::stale;
    auto* entries = reinterpret_cast<KeptEntry*>(table.data() + sizeof(KeptHead));
    for (size_t i = 0; i < capacity_; ++i)
        if (entries[i].time == s.time &&
            std::memcmp(entries[i].random, s.random.data(), s.random.size()) == 0)
            return ProofVerdict::replayed;
    const size_t at = head->next % capacity_;
    KeptEntry& slot = entries[at];
    if (int64_t(slot.time) >= clock - window_.count())
        head->floor = std::max<int64_t>(head->floor, slot.time);
    slot.time = s.time;
    std::memcpy(slot.random, s.random.data(), s.random.size());
    ++head->next;
    // The nonce before the head: a head that counts an entry never written is harmless.
    if (!pwrite_all(fd.get(), &slot, sizeof slot,
                    static_cast<off_t>(sizeof(KeptHead) + at * sizeof(KeptEntry)))
             .ok() ||
        !pwrite_all(fd.get(), head, sizeof *head, 0).ok())
        return ProofVerdict::unrecorded;
    return ProofVerdict::proven;
}

bool from_reserved_port(const sockaddr* peer) {
    // 1024 whatever this host's own setting: the port was bound on the sender's host, and a
    // lowered setting here would refuse root's ports of 1000-1023 there.
    return from_root_port(peer);
}

std::optional<uint16_t> bind_reserved_port(int fd, int family, const sockaddr* source) {
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
    return bind_low_port(fd, family, source);
}

}  // namespace cs
