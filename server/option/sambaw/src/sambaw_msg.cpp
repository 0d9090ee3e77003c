// The requests of the SMB dialogue and the readers of their replies. Requests are written
// field by field into the one buffer; replies are read at fixed offsets of that buffer,
// which is zeroed before each receive and has a last byte no receive fills.
#include <endian.h>

#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "moxcommon.h"
#include "sambaw.h"
#include "smbencrypt.h"

unsigned char gbuff[kSmbBuffer];
char gstrhostname[1024];

namespace {

constexpr char kLmDialects[] =
    "\2PC NETWORK PROGRAM 1.0\0\2LANMAN1.0\0\2Windows for Workgroups 3.1a\0\2LM1.2X002\0"
    "\2LANMAN2.1\0\2NT LM 0.12";
constexpr int kDialectsLen = sizeof kLmDialects;  // with the last terminator
static_assert(kDialectsLen == 98);
constexpr char kOs[] = "Windows 2000 2195";
constexpr char kLanman[] = "Windows 2000 5.0";

void put16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

uint16_t get16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

void netbios(unsigned char* buf, uint8_t type, int length) {
    ver_session h{type, 0, static_cast<uint8_t>((length >> 8) & 0xFF),
                  static_cast<uint8_t>(length & 0xFF)};
    std::memcpy(buf, &h, sizeof h);
}

void head(unsigned char* buf, uint8_t command, uint8_t flags, uint16_t flags2, uint16_t tid,
          uint16_t uid, uint16_t mid, uint8_t wordcount) {
    smb_head h{};
    h.Protocol[0] = 0xFF;
    h.Protocol[1] = 'S';
    h.Protocol[2] = 'M';
    h.Protocol[3] = 'B';
    h.Command = command;
    h.Flags = flags;
    h.Flags2 = htole16(flags2);
    h.Tid = htole16(tid);
    h.Pid = htole16(0xFEFF);
    h.Uid = htole16(uid);
    h.Mid = htole16(mid);
    h.WordCount = wordcount;
    std::memcpy(buf + sizeof(ver_session), &h, sizeof h);
}

smb_head read_head(const unsigned char* buf) {
    smb_head h;
    std::memcpy(&h, buf + sizeof(ver_session), sizeof h);
    return h;
}

}  // namespace

void uncompact(char* out, const char* name, bool called) {
    unsigned char raw[16];
    std::memset(raw, ' ', sizeof raw);
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) raw[i] = static_cast<unsigned char>(name[i]);
    if (!called) raw[15] = 0;
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<char>('A' + (raw[i] >> 4));
        out[2 * i + 1] = static_cast<char>('A' + (raw[i] & 0x0F));
    }
}

void dump(const char* mark, const void* buf, int len) {
    MONTRACE(1, "=== dumped by %s ===", mark != nullptr ? mark : "nomark");
    const auto* p = static_cast<const unsigned char*>(buf);
    for (int at = 0; at < len; at += 32) {
        char line[65];
        int n = 0;
        for (int i = at; i < len && i < at + 32; ++i) n += std::snprintf(line + n, 3, "%02X", p[i]);
        line[n] = '\0';
        MONTRACE(1, "%s", line);
    }
}

int ver_set(unsigned char* buf) {
    std::memset(buf, 0, kSmbBuffer);
    netbios(buf, 0x81, sizeof(ver_data));
    ver_data d{};
    d.head1 = 32;
    uncompact(d.server1, gstrhostname, true);
    d.head2 = 32;
    uncompact(d.server2, gstrhostname, false);
    std::memcpy(buf + sizeof(ver_session), &d, sizeof d);
    return static_cast<int>(sizeof(ver_session) + sizeof d);
}

int neg_set(unsigned char* buf) {
    std::memset(buf, 0, kSmbBuffer);
    head(buf, 0x72, 0x08, 0x0001, 0, 0, 0, 0);
    put16(buf + kSmbWords, kDialectsLen);
    std::memcpy(buf + kSmbWords + 2, kLmDialects, kDialectsLen);
    const int length = static_cast<int>(sizeof(smb_head)) + 2 + kDialectsLen;
    netbios(buf, 0, length);
    return length + 4;
}

int login_length() {
    return kSmbWords + static_cast<int>(sizeof(login1_session)) + 2 + 48 +
           static_cast<int>(std::strlen(gconfig.strusername)) + 1 +
           static_cast<int>(std::strlen(gconfig.strdomain)) + 1 + static_cast<int>(sizeof kOs) +
           static_cast<int>(sizeof kLanman);
}

int tree_length() {
    return kSmbWords + static_cast<int>(sizeof(login2_session)) + 2 + 1 + 2 +
           static_cast<int>(std::strlen(gconfig.stripaddress)) + 1 +
           static_cast<int>(std::strlen(gconfig.strsharename)) + 1 + 6;
}

int login_set(unsigned char* buf) {
    const NegReply neg = neg_res(buf);
    std::memset(buf, 0, kSmbBuffer);
    head(buf, 0x73, 0x18, 0x0807, 0, 0, 0x40, 13);
    login1_session w{};
    w.command = 0xFF;
    w.bufsize = htole16(0xFFFF);
    w.mpx = htole16(50);
    std::memcpy(w.sessionkey, neg.sessionkey, sizeof w.sessionkey);
    const bool challenge = neg.challenge_length != 0;
    w.passlength1 = htole16(challenge ? 24 : 1);
    w.passlength2 = htole16(challenge ? 24 : 1);
    w.res3 = htole32(0xD4);
    std::memcpy(buf + kSmbWords, &w, sizeof w);
    unsigned char* bytes = buf + kSmbWords + sizeof w + 2;
    unsigned char* p = bytes;
    if (challenge) {
        // The responses take at most 255 characters of the password.
        unsigned char passwd[kSmbPasswordMax + 1] = {};
        cs::copy_field(reinterpret_cast<char*>(passwd), sizeof passwd, gconfig.strpassword);
        SMBencrypt(passwd, neg.challenge, p);
        SMBNTencrypt(passwd, neg.challenge, p + 24);
        std::memset(passwd, 0, sizeof passwd);
        p += 48;
        const std::size_t user = std::strlen(gconfig.strusername) + 1;
        std::memcpy(p, gconfig.strusername, user);
        p += user;
        const std::size_t domain = std::strlen(gconfig.strdomain) + 1;
        std::memcpy(p, gconfig.strdomain, domain);
        p += domain;
    } else {
        p += 4;  // an anonymous set-up: empty passwords, account and domain
    }
    std::memcpy(p, kOs, sizeof kOs);
    p += sizeof kOs;
    std::memcpy(p, kLanman, sizeof kLanman);
    p += sizeof kLanman;
    put16(buf + kSmbWords + sizeof w, static_cast<uint16_t>(p - bytes));
    const int length = static_cast<int>(p - buf) - 4;
    netbios(buf, 0, length);
    return length + 4;
}

int tree_set(unsigned char* buf) {
    const uint16_t uid = reply_uid(buf);
    std::memset(buf, 0, kSmbBuffer);
    head(buf, 0x75, 0x18, 0x0807, 0xFFFF, uid, 0x40, 4);
    unsigned char* bytes = buf + kSmbWords + sizeof(login2_session) + 2;
    unsigned char* p = bytes;
    *p++ = 0;  // the share's empty password
    const int path =
        std::snprintf(reinterpret_cast<char*>(p), static_cast<std::size_t>(buf + kSmbBuffer - p),
                      "\\\\%s\\%s", gconfig.stripaddress, gconfig.strsharename);
    p += path + 1;
    std::memcpy(p, "?????", 6);
    p += 6;
    put16(buf + kSmbWords + sizeof(login2_session), static_cast<uint16_t>(p - bytes));
    const int length = static_cast<int>(p - buf) - 4;
    login2_session w{};
    w.command = 0xFF;
    w.offset = htole16(static_cast<uint16_t>(length));
    w.flags = htole16(0x0008);
    w.passlength = htole16(1);
    std::memcpy(buf + kSmbWords, &w, sizeof w);
    netbios(buf, 0, length);
    return length + 4;
}

int disconnect_set(unsigned char* buf) {
    const uint16_t tid = reply_tid(buf);
    const uint16_t uid = reply_uid(buf);
    const uint16_t mid = reply_mid(buf);
    std::memset(buf, 0, kSmbBuffer);
    head(buf, 0x71, 0x18, 0x0807, tid, uid, mid, 0);
    const int length = static_cast<int>(sizeof(smb_head)) + 2;
    netbios(buf, 0, length);
    return length + 4;
}

NegReply neg_res(const unsigned char* buf) {
    const smb_head h = read_head(buf);
    NegReply r{};
    r.error = le16toh(h.Error);
    r.wordcount = h.WordCount;
    const unsigned char* words = buf + kSmbWords;
    r.dialect = get16(words);
    r.challenge_length = words[33];
    std::memcpy(r.challenge, words + 36, sizeof r.challenge);
    std::memcpy(r.sessionkey, words + 13, sizeof r.sessionkey);
    return r;
}

uint16_t reply_error(const unsigned char* buf) {
    return le16toh(read_head(buf).Error);
}
uint16_t reply_tid(const unsigned char* buf) {
    return le16toh(read_head(buf).Tid);
}
uint16_t reply_uid(const unsigned char* buf) {
    return le16toh(read_head(buf).Uid);
}
uint16_t reply_mid(const unsigned char* buf) {
    return le16toh(read_head(buf).Mid);
}

std::string_view tree_service(const unsigned char* buf) {
    const int at = kSmbWords + read_head(buf).WordCount * 2 + 2;
    const auto* text = reinterpret_cast<const char*>(buf + at);
    return {text, strnlen(text, static_cast<std::size_t>(kSmbBuffer - at))};
}
