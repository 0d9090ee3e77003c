// Replies of the file servers the SMB and NFS monitors watch, read as the monitors read
// them. The first byte picks the reader. 0: an SMB reply in the monitor's zeroed 1024-byte
// buffer (at most 1023 bytes), read as a Negotiate, Session Setup and Tree Connect reply,
// then the next request built from it; 1 and 2: the mount protocol's decoders over the
// bytes, a mount reply (file handle of version 1 and 2, or 3) or an export list, freed
// after; 3: a configured share name and password through the conversions.
// The RPC headers come first: one of their enums has a member named SUCCESS, a macro
// of the monitor layer.
#include "nfsw_xdr.h"

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "moxcommon.h"
#include "sambaw.h"
#include "smbencrypt.h"

SAMBA_MON_CFG gconfig;

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

void smb(std::span<const uint8_t> in) {
    std::memset(&gconfig, 0, sizeof gconfig);
    std::strcpy(gconfig.strusername, "mon");
    std::strcpy(gconfig.strdomain, "WG");
    std::strcpy(gconfig.stripaddress, "127.0.0.1");
    std::strcpy(gconfig.strsharename, "disk");
    std::strcpy(gstrhostname, "fuzzhost");
    const uint8_t next = fuzz::take_byte(in) % 3;
    std::memset(gbuff, 0, sizeof gbuff);
    std::memcpy(gbuff, in.data(), std::min<std::size_t>(in.size(), sizeof gbuff - 1));
    const NegReply neg = neg_res(gbuff);
    if (neg.challenge_length > 255) __builtin_trap();
    if (tree_service(gbuff).size() >= sizeof gbuff) __builtin_trap();
    reply_error(gbuff);
    int len = 0;
    if (next == 0) len = login_set(gbuff);
    if (next == 1) len = tree_set(gbuff);
    if (next == 2) len = disconnect_set(gbuff);
    if (len <= 4 || len > kSmbBuffer) __builtin_trap();
    if (((gbuff[2] << 8) | gbuff[3]) != len - 4) __builtin_trap();
}

void xdr(std::span<const uint8_t> in, bool list) {
    const uint8_t version = fuzz::take_byte(in);
    std::string bytes(reinterpret_cast<const char*>(in.data()), in.size());
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    if (list) {
        exports e = nullptr;
        if (xdr_exports(&x, &e))
            for (const exportnode* n = e; n != nullptr; n = n->ex_next)
                if (n->ex_dir == nullptr || std::strlen(n->ex_dir) > MNTPATHLEN) __builtin_trap();
        x.x_op = XDR_FREE;
        xdr_exports(&x, &e);
    } else {
        fhstatus f{};
        f.version = version % 4;
        if (xdr_fhstatus(&x, &f) && f.fhs_status == 0 && f.fh_len > FHSIZE3) __builtin_trap();
    }
    xdr_destroy(&x);
}

void texts(std::span<const uint8_t> in) {
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    text = text.substr(0, std::strlen(text.c_str()));
    char share[1024] = {};
    std::memcpy(share, text.data(), std::min<std::size_t>(text.size(), kSmbShareMax));
    euc_to_sj(share, share);
    if (std::strlen(share) > 254) __builtin_trap();
    unsigned char passwd[kSmbPasswordMax + 1] = {};
    std::memcpy(passwd, text.data(), std::min<std::size_t>(text.size(), kSmbPasswordMax));
    const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[24];
    SMBencrypt(passwd, challenge, out);
    SMBNTencrypt(passwd, challenge, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in) % 4;
    if (pick == 0) smb(in);
    if (pick == 1 || pick == 2) xdr(in, pick == 2);
    if (pick == 3) texts(in);
    return 0;
}
