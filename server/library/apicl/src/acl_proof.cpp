// Every request proves to the API server that root sent it (cs_proof.h): signed with the
// cluster key when this process can read it, on a copy, as the caller's bytes also find
// the answers asked ahead. Without a key the connect from a port below 1024 is the proof,
// which only root obtains; other servers refuse any other user's requests.
#include <string>
#include <vector>

#include "acl_internal.h"
#include "cs_proof.h"

namespace {

cs::ClientProof& proof() {
    static auto* p = new cs::ClientProof;  // used by connections until the process ends
    return *p;
}

}  // namespace

void acl_read_key() {
    std::string why;
    if (!proof().read_cluster_key(&why))
        ACL_TR(1, "%s: requests to other servers carry no proof and are refused.", why.c_str());
}

bool acl_keyed() {
    return proof().keyed();
}

int acl_send_request(int sock, const void* req, size_t size) {
    constexpr cs::ProofPlace kPlace{MOXAPI_PROOF_PROTOCOL, MOXAPI_PROOF_HEAD_AT,
                                    MOXAPI_PROOF_TAG_AT};
    const auto* bytes = static_cast<const uint8_t*>(req);
    std::vector<uint8_t> signed_copy(bytes, bytes + size);
    if (proof().sign(kPlace, sock, signed_copy))
        return send_data(sock, signed_copy.data(), size, AC_ERROR_BASE);
    return send_data(sock, req, size, AC_ERROR_BASE);
}
