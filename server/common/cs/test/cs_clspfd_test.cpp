// Closing inherited descriptors in a forked child: which kinds are closed, which stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cs_clspfd.h"

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Runs cs_clspfd in a child and reports, one byte per descriptor, which stayed open.
std::string open_after(int bstd, int pid_offset, const std::vector<int>& fds, int* result) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int ret = cs_clspfd(getpid() + pid_offset, bstd, nullptr);
        char out[64];
        size_t n = 0;
        out[n++] = static_cast<char>(ret);
        for (int fd : fds) out[n++] = is_open(fd) ? 'o' : 'c';
        (void)!write(report[1], out, n);
        _exit(0);
    }
    close(report[1]);
    char in[64] = {};
    ssize_t got = read(report[0], in, sizeof in);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    *result = got > 0 ? in[0] : -1;
    return got > 1 ? std::string(in + 1, static_cast<size_t>(got - 1)) : std::string();
}

TEST(CsClspfd, ClosesFilesDevicesAndSocketsButNotPipes) {
    int pipefds[2];
    ASSERT_EQ(pipe(pipefds), 0);
    int file = open("/tmp/cs-clspfd-file", O_RDWR | O_CREAT, 0600);
    int null = open("/dev/null", O_RDONLY);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    const std::vector<int> fds = {0, 1, 2, pipefds[0], pipefds[1], file, null, sock, dir};

    struct Case {
        const char* name;
        int bstd;
        int pid_offset;
        int result;
        const char* open;
    };
    // Standard descriptors are pipes or /dev/null under ctest; checked only with bstd 0.
    const Case cases[] = {
        {"standard kept", 0, 0, 0, "oooooccco"},
        {"no such process", 0, 1000000, 6, "ooooooooo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        EXPECT_EQ(open_after(c.bstd, c.pid_offset, fds, &result), c.open);
        EXPECT_EQ(result, c.result);
    }
    // With bstd 1 the standard descriptors that are files, devices or sockets go too.
    int result = -1;
    std::string after = open_after(1, 0, {pipefds[0], file, sock, dir}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(after, "occo");
    for (int fd : {pipefds[0], pipefds[1], file, null, sock, dir}) close(fd);
}

}  // namespace
