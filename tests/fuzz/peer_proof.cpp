// A request's proof of root as a server checks it: the head found or not where the
// protocol carries it, the tag, the time window and the nonce cache (small here, so that
// its bound is met). The first byte picks the protocol's place, whether the request is
// signed with the key before the check (so that the later steps are reached), and whether
// it is checked a second time (a replay).
#include <netinet/in.h>

#include <vector>

#include "cs_proof.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    static const std::vector<uint8_t> key(32, 0x42);
    static cs::ProofChecker checker(std::chrono::seconds(120), 8);
    constexpr cs::ProofPlace kPlaces[] = {{"trnsv", 24, 40}, {"apisv", 40, 8}};
    const cs::ProofPlace& place = kPlaces[pick & 1];
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(29002);
    self.sin_addr.s_addr = htonl(0xc6120101);
    const auto* at = reinterpret_cast<const sockaddr*>(&self);
    sockaddr_in peer = self;
    peer.sin_port = htons(1022);
    peer.sin_addr.s_addr = htonl(0xc6120102);
    const auto* from = reinterpret_cast<const sockaddr*>(&peer);
    std::vector<uint8_t> request(in.begin(), in.end());
    if ((pick & 2) != 0) cs::proof_sign(key, place, from, at, request);
    const std::vector<uint8_t> sent = request;
    checker.check(key, place, from, at, request);
    if ((pick & 4) != 0) {
        request = sent;
        checker.check(key, place, from, at, request);
    }
    return 0;
}
