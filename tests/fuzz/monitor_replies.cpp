// Replies of the servers the application monitors watch, read as the monitors read them:
// the first byte picks the reader. 0, 1: the layer's receive (no end mark, CR LF) over a
// stream socket; 2: one complete FTP reply (multi-line or not) with what followed it, the
// expected code from the next three bytes; 3: the data port of an FTP passive or
// extended passive reply; 4: the APOP timestamp of a POP3 greeting and its digest.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "moxcommon.h"
#include "pop3w.h"

// The FTP monitor's reply readers (ftpw.h, whose settings record this target leaves out).
int FindDataEnd(char** received, char** reply, const char* code, int* recvsize, int* replysize);
int PassivePort(char* reply, int kind);
int Md5en(const char* text, char* out);

POP3_MON_CFG gconfig;

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in) % 5;
    gwaittime = 1;
    if (pick <= 2) {
        char code[4] = {};
        if (pick == 2)
            for (int i = 0; i < 3; ++i) code[i] = static_cast<char>(fuzz::take_byte(in));
        fuzz::SocketFeed feed(in);
        gsock = feed.sock();
        gendmark = pick == 1 ? "\r\n" : nullptr;
        int recvsize = 16;
        char* received = static_cast<char*>(std::malloc(recvsize));
        int ret = ReceiveData(gsock, &received, &recvsize);
        if (ret == 0 && static_cast<int>(std::strlen(received)) >= recvsize) __builtin_trap();
        if (pick == 2 && ret == 0 && received[0] != '\0') {
            int replysize = 0;
            char* reply = nullptr;
            gendmark = nullptr;
            if (FindDataEnd(&received, &reply, code, &recvsize, &replysize) == 0 &&
                (std::strstr(reply, "\r\n") == nullptr ||
                 static_cast<int>(std::strlen(received)) >= recvsize))
                __builtin_trap();
            std::free(reply);
        }
        std::free(received);
        gsock = -1;
        gendmark = nullptr;
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    text = text.c_str();  // a reply is read as a terminated text
    if (pick == 3) {
        for (int kind : {4, 6}) {
            std::string copy = text;
            const int port = PassivePort(copy.data(), kind);
            if (port < -1 || port > 65535) __builtin_trap();
        }
        return 0;
    }
    char stamp[256];
    if (ApopTimestamp(text.c_str(), stamp, sizeof stamp)) {
        if (stamp[0] != '<' || std::strlen(stamp) > 255 || stamp[std::strlen(stamp) - 1] != '>')
            __builtin_trap();
        char digest[64] = {};
        Md5en(stamp, digest);
        if (std::strlen(digest) != 32) __builtin_trap();
    }
    return 0;
}
