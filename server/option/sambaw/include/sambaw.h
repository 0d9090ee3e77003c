// mox_sambaw: one SMB dialogue over the NetBIOS session service (session request,
// Negotiate, Session Setup, Tree Connect, Tree Disconnect), each request built and each
// reply received in one 1024-byte buffer.
#pragma once

#include <cstdint>
#include <string_view>

struct SAMBA_MON_CFG {
    int32_t iwaittime;
    int32_t iport;
    char strsharename[1024];
    char stripaddress[81];
    char strdomain[1024];
    char strusername[1024];
    char strpassword[1024];
};

// The NetBIOS session header: type, flags, the length of what follows (big-endian).
struct ver_session {
    uint8_t type;
    uint8_t flags;
    uint8_t length1;
    uint8_t length2;
};
static_assert(sizeof(ver_session) == 4);

// The session request after its header: called and calling names, first-level encoded.
struct ver_data {
    uint8_t head1;
    char server1[32];
    uint8_t trail1;
    uint8_t head2;
    char server2[32];
    uint8_t trail2;
};
static_assert(sizeof(ver_data) == 68);

// The SMB header (little-endian fields), up to and with the word count.
struct __attribute__((packed)) smb_head {
    uint8_t Protocol[4];
    uint8_t Command;
    uint8_t ErrorClass;
    uint8_t Reserved;
    uint16_t Error;
    uint8_t Flags;
    uint16_t Flags2;
    uint8_t Pad[12];
    uint16_t Tid;
    uint16_t Pid;
    uint16_t Uid;
    uint16_t Mid;
    uint8_t WordCount;
};
static_assert(sizeof(smb_head) == 33);

// Session Setup AndX parameter words (13).
struct __attribute__((packed)) login1_session {
    uint8_t command;
    uint8_t res1;
    uint16_t offset;
    uint16_t bufsize;
    uint16_t mpx;
    uint16_t vcnum;
    uint8_t sessionkey[4];
    uint16_t passlength1;
    uint16_t passlength2;
    uint32_t res2;
    uint32_t res3;
};
static_assert(sizeof(login1_session) == 26);

// Tree Connect AndX parameter words (4).
struct __attribute__((packed)) login2_session {
    uint8_t command;
    uint8_t res1;
    uint16_t offset;
    uint16_t flags;
    uint16_t passlength;
};
static_assert(sizeof(login2_session) == 8);

constexpr int kSmbBuffer = 1024;
// Where the parameter words of a message begin in the buffer.
constexpr int kSmbWords = static_cast<int>(sizeof(ver_session) + sizeof(smb_head));

extern SAMBA_MON_CFG gconfig;
extern int gsock;
extern char gstrhostname[1024];
extern unsigned char gbuff[kSmbBuffer];

int CheckSamba();
int ConnectSamba();
int DoCheck();
int DisconnectWithSamba();
int EndCheck();

// Builders: each writes its whole message into the buffer (reading first what it echoes
// from the reply still there) and returns the bytes to send.
int ver_set(unsigned char* buf);
int neg_set(unsigned char* buf);
int login_set(unsigned char* buf);
int tree_set(unsigned char* buf);
int disconnect_set(unsigned char* buf);
void uncompact(char* out, const char* name, bool called);
void dump(const char* mark, const void* buf, int len);

// The bytes the Session Setup request takes with the configured user and domain, and the
// Tree Connect request with the address and share: neither may exceed the buffer.
int login_length();
int tree_length();

// Readers of a reply in the buffer (zeroed beyond what was received, and never filled
// beyond its last byte, so a reader stays inside it whatever the server sent).
struct NegReply {
    uint16_t error;
    uint8_t wordcount;
    uint16_t dialect;
    uint8_t challenge_length;
    uint8_t challenge[8];
    uint8_t sessionkey[4];
};
NegReply neg_res(const unsigned char* buf);
uint16_t reply_error(const unsigned char* buf);
uint16_t reply_tid(const unsigned char* buf);
uint16_t reply_uid(const unsigned char* buf);
uint16_t reply_mid(const unsigned char* buf);
// The service string that starts the Tree Connect reply's bytes.
std::string_view tree_service(const unsigned char* buf);
