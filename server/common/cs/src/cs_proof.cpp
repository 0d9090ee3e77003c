// The proof of a request between servers: its MAC over the request and where it was sent,
// its nonce's freshness, and the reserved source port of clusters without a key.
#include "cs_proof.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include "cs_mac.h"

namespace cs {
namespace {

constexpr size_t kTimeAt = 4, kRandomAt = 8;

// The receiver's end as 16 bytes (IPv4 in its IPv4-mapped form, as a dual-stack server
// sees it) and its port: a proof made for one server is no proof at another.
bool endpoint_bytes(const sockaddr* sa, std::array<uint8_t, 18>* out) {
    if (sa == nullptr) return false;
    out->fill(0);
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        (*out)[10] = (*out)[11] = 0xff;
        std::memcpy(out->data() + 12, &in->sin_addr, 4);
        port = in->sin_port;
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(out->data(), &in6->sin6_addr, 16);
        port = in6->sin6_port;
    } else {
        return false;
    }
    std::memcpy(out->data() + 16, &port, 2);
    return true;
}

bool fits(const ProofPlace& place, size_t size) {
    return place.head_at + kProofHeadLen <= size && place.tag_at + kProofTagLen <= size &&
           (place.head_at + kProofHeadLen <= place.tag_at ||
            place.tag_at + kProofTagLen <= place.head_at);
}

// The tag of a request whose tag bytes are zero.
bool tag_of(std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* to,
            std::span<const uint8_t> request, std::array<uint8_t, kProofTagLen>* tag) {
    std::array<uint8_t, 18> end{};
    if (key.empty() || !endpoint_bytes(to, &end)) return false;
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

// The first port an unprivileged process may bind in this network namespace; 1024 when
// the setting cannot be read.
unsigned first_unprivileged_port() {
    std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    std::string text;
    unsigned port = 1024;
    if (f >> text) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size()) port = v;
    }
    return std::min(port, 1024U);
}

}  // namespace

bool proof_sign(std::span<const uint8_t> key, const ProofPlace& place, const sockaddr* to,
                std::span<uint8_t> request, std::chrono::system_clock::time_point now) {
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
    if (!tag_of(key, place, to, request, &tag)) return false;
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
    }
    return "?";
}

ProofVerdict ProofChecker::check(std::span<const uint8_t> key, const ProofPlace& place,
                                 const sockaddr* self, std::span<uint8_t> request,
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
    if (!tag_of(key, place, self, request, &want) ||
        !mac_equal(want.data(), sent.data(), kProofTagLen))
        return ProofVerdict::forged;
    Seen s{read_be32(head + kTimeAt), {}};
    std::memcpy(s.random.data(), head + kRandomAt, s.random.size());
    const int64_t at = s.time;
    const int64_t clock =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (at < clock - window_.count() || at > clock + window_.count()) return ProofVerdict::stale;
    return shared_ != nullptr ? take_shared(s, clock) : take(s, clock);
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

// The table shared across forks: a ring of the nonces taken, the oldest overwritten by the
// next; one overwritten while still inside the window raises the floor. The lock is robust:
// a child that dies holding it leaves the table as it was between two steps.
struct ProofChecker::SharedTable {
    pthread_mutex_t mutex;
    int64_t floor;
    uint64_t next;
    size_t capacity;
    Seen entries[1];  // `capacity` of them
};

std::unique_ptr<ProofChecker> ProofChecker::across_forks(std::chrono::seconds window,
                                                         size_t capacity) {
    if (capacity == 0) return nullptr;
    auto checker = std::make_unique<ProofChecker>(window, capacity);
    const size_t bytes = offsetof(SharedTable, entries) + capacity * sizeof(Seen);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    auto* t = static_cast<SharedTable*>(map);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&t->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        munmap(map, bytes);
        return nullptr;
    }
    t->floor = INT64_MIN;
    t->next = 0;
    t->capacity = capacity;
    // The mapping is zero: an entry of time 0 is older than any window.
    checker->shared_ = t;
    checker->shared_bytes_ = bytes;
    return checker;
}

ProofChecker::~ProofChecker() {
    if (shared_ != nullptr) munmap(shared_, shared_bytes_);
}

ProofVerdict ProofChecker::take_shared(const Seen& s, int64_t clock) {
    SharedTable* t = shared_;
    int rc = pthread_mutex_lock(&t->mutex);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&t->mutex);
    if (rc != 0) return ProofVerdict::replayed;  // unknown: refused rather than taken twice
    ProofVerdict v = ProofVerdict::proven;
    if (int64_t(s.time) <= t->floor) {
        v = ProofVerdict::stale;
    } else {
        for (size_t i = 0; i < t->capacity; ++i)
            if (t->entries[i] == s) {
                v = ProofVerdict::replayed;
                break;
            }
    }
    if (v == ProofVerdict::proven) {
        Seen& slot = t->entries[t->next % t->capacity];
        if (int64_t(slot.time) >= clock - window_.count())
            t->floor = std::max<int64_t>(t->floor, slot.time);
        slot = s;
        ++t->next;
    }
    pthread_mutex_unlock(&t->mutex);
    return v;
}

bool from_reserved_port(const sockaddr* peer) {
    if (peer == nullptr) return false;
    unsigned port = 0;
    if (peer->sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port);
    else if (peer->sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(peer)->sin6_port);
    else
        return false;
    return port != 0 && port < first_unprivileged_port();
}

std::optional<uint16_t> bind_reserved_port(int fd, int family, const sockaddr* source) {
    // Below 512 lie the well-known services' ports.
    constexpr unsigned kLow = 512, kHigh = 1023, kCount = kHigh - kLow + 1;
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    if (source != nullptr && source->sa_family != family) return std::nullopt;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
    uint16_t start = 0;
    if (getrandom(&start, sizeof start, GRND_NONBLOCK) != sizeof start) start = 0;
    for (unsigned i = 0; i < kCount; ++i) {
        const auto port = static_cast<uint16_t>(kLow + (start + i) % kCount);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (source != nullptr)
            std::memcpy(&ss, source,
                        family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            len = sizeof *in6;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return port;
        if (errno != EADDRINUSE) return std::nullopt;  // not root, or no such address family
    }
    return std::nullopt;
}

}  // namespace cs
