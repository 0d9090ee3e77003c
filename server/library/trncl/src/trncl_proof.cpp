// Every request proves to the server that root sent it (cs_proof.h): signed with the
// cluster key when this process can read it. Without a key the connect from a port below
// 1024 is the proof, which only root obtains; any other user's requests prove nothing and
// other servers refuse them.
#include <span>
#include <string>

#include "cs_proof.h"
#include "trncl_int.h"

namespace {

cs::ClientProof& proof() {
    static auto* p = new cs::ClientProof;  // used by connections until the process ends
    return *p;
}

constexpr cs::ProofPlace kPlace{TRANS_PROOF_PROTOCOL, TRANS_PROOF_HEAD_AT, TRANS_PROOF_TAG_AT};

}  // namespace

void trncl_read_key() {
    std::string why;
    if (!proof().read_cluster_key(&why))
        TRNCLLOG(1, "%s: requests to other servers carry no proof and are refused.", why.c_str());
}

bool trncl_keyed() {
    return proof().keyed();
}

void trncl_prove(int sock, void* preq, int nsize) {
    if (preq == nullptr || nsize < TRANS_HEADER_SIZE) return;
    proof().sign(kPlace, sock, std::span(static_cast<uint8_t*>(preq), static_cast<size_t>(nsize)));
}
