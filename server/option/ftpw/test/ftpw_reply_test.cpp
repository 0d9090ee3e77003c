// FTP replies as the monitor reads them: one complete reply out of chunks, with what
// followed it kept, and the data port of passive and extended passive replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ftpw.h"
#include "moxcommon.h"

FTP_MON_CFG gconfig;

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

TEST(Reply, CompleteRepliesAndWhatFollows) {
    gwaittime = 1;
    const struct {
        const char* name;
        std::string first, more;  // the chunk at hand, what the server sends after it
        const char* code;
        int result;
        std::string reply, rest;
    } cases[] = {
        {"one line", "220 Ready\r\n", "", "220", 0, "220 Ready\r\n", ""},
        {"two replies in one chunk", "150 go\r\n226 done\r\n", "", "150", 0, "150 go\r\n",
         "226 done\r\n"},
        {"multi-line over two chunks", "220-Welcome\r\n", "220 Ready\r\n", "220", 0,
         "220-Welcome\r\n220 Ready\r\n", ""},
        {"the closing line needs the code and a blank", "220-a\r\n220-b\r\n", "220 c\r\nx", "220",
         0, "220-a\r\n220-b\r\n220 c\r\n", "x"},
        {"a line without its end", "220 Rea", "dy\r\n", "220", 0, "220 Ready\r\n", ""},
        {"closed inside a reply", "220-Welcome\r\n", "", "220", 4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        gsock = fds[0];
        if (!c.more.empty()) {
            ASSERT_EQ(write(fds[1], c.more.data(), c.more.size()),
                      static_cast<ssize_t>(c.more.size()));
        }
        shutdown(fds[1], SHUT_WR);
        int recvsize = 8;
        char* received = static_cast<char*>(std::calloc(1, recvsize));
        int replysize = 0;
        char* reply = nullptr;
        received = static_cast<char*>(std::realloc(received, c.first.size() + 1));
        recvsize = static_cast<int>(c.first.size() + 1);
        std::memcpy(received, c.first.c_str(), c.first.size() + 1);
        gshmbuf[0] = '\0';
        EXPECT_EQ(FindDataEnd(&received, &reply, c.code, &recvsize, &replysize), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(reply), c.reply);
            EXPECT_EQ(std::string(received), c.rest);
        } else {
            EXPECT_STREQ(gshmbuf, "Detected function exception. [read, ret=0] ");
        }
        std::free(received);
        std::free(reply);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(Reply, PassivePorts) {
    const struct {
        const char* reply;
        int kind, port;
    } cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,19,137).\r\n", 4, 5001},
        {"227 =(1,2,3,4,0,21)\r\n", 4, 21},
        {"227 Entering Passive Mode 10,0,0,5,19,137\r\n", 4, -1},
        {"227 (10,0,0,5,19)\r\n", 4, -1},
        {"227 )(10,0,0,5,19,137\r\n", 4, -1},
        {"227 (10,0,0,5,300,1)\r\n", 4, -1},
        {"227 (10,0,0,5,-1,1)\r\n", 4, -1},
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6, 6446},
        {"229 (||6446|)\r\n", 6, -1},
        {"229 (|||6446)\r\n", 6, -1},
        {"229 (|||99999|)\r\n", 6, -1},
    };
    for (const auto& c : cases) {
        std::string copy = c.reply;
        EXPECT_EQ(PassivePort(copy.data(), c.kind), c.port) << c.reply;
    }
}

TEST(Reply, AddressKind) {
    const struct {
        const char* address;
        int kind;
    } cases[] = {{"192.168.0.10", 4},
                 {"fe80::1", 6},
                 {"ftp.example.test", 6},
                 {"short.example", 4},
                 {"255.255.255.255", 4}};
    for (const auto& c : cases) {
        std::snprintf(gconfig.stripaddress, sizeof gconfig.stripaddress, "%s", c.address);
        EXPECT_EQ(JudgeIp(), c.kind) << c.address;
    }
}

}  // namespace
