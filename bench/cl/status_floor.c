/* The floor under "moxcl --status": what its defined steps cost when a bare C program does
   them and nothing else, to set its rate against /bin/true's in the same loop.

     gcc -O2 -static -o status_floor bench/cl/status_floor.c
     status_floor sink PATH              a datagram sink bound at PATH (run it in the background)
     status_floor net ADDR               the network steps alone
     status_floor all ADDR PATH TREES    and before them: the signals ignored, the tree files
                                         (a comma-separated list of names in work/xmltree)
                                         read, 62 records of 2156 bytes sent to PATH

   The network steps are the command's against the two transaction servers of the idle world
   of bench_rate.py: the local one at ::1, the other at ADDR, port 29440; both connected at
   once, then the three exchanges (connect, status, disconnect) asked of both before either
   answer is read. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define ROOT "/opt/vek/kestravion"

static void exchange(const int* fd, int op) {
    unsigned char req[76] = {0}, rep[76];
    memcpy(req, "trnsv", 5);
    memcpy(req + 8, "1.0.0", 5);
    memcpy(req + 24, "standard", 8);
    memcpy(req + 40, "1.0.0", 5);
    req[60] = (unsigned char)op;
    req[64] = 1;
    for (int i = 0; i < 2; i++)
        if (send(fd[i], req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req) exit(2);
    for (int i = 0; i < 2; i++)
        for (size_t got = 0; got < sizeof rep;) {
            ssize_t n = read(fd[i], rep + got, sizeof rep - got);
            if (n <= 0) exit(3);
            got += (size_t)n;
        }
}

static void network(const char* addr) {
    struct sockaddr_in6 local = {.sin6_family = AF_INET6, .sin6_port = htons(29440)};
    struct sockaddr_in other = {.sin_family = AF_INET, .sin_port = htons(29440)};
    int fd[2];
    inet_pton(AF_INET6, "::1", &local.sin6_addr);
    if (inet_pton(AF_INET, addr, &other.sin_addr) != 1) exit(64);
    fd[0] = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd[0], (struct sockaddr*)&local, sizeof local) != 0 ||
        connect(fd[1], (struct sockaddr*)&other, sizeof other) != 0)
        exit(1);
    exchange(fd, 0x00);
    exchange(fd, 0x1e);
    fputs("s1 : ??\ns2 : ??\n", stdout);
    fflush(stdout);
    exchange(fd, 0x1c);
    close(fd[0]);
    close(fd[1]);
}

static int unix_dgram(const char* path, int bind_it) {
    struct sockaddr_un at = {.sun_family = AF_UNIX};
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (strlen(path) >= sizeof at.sun_path) exit(64);
    strcpy(at.sun_path, path);
    if (bind_it) unlink(path);
    if ((bind_it ? bind(s, (struct sockaddr*)&at, sizeof at)
                 : connect(s, (struct sockaddr*)&at, sizeof at)) != 0)
        exit(5);
    return s;
}

static void defined_steps(char* trees, const char* sink) {
    static const int sigs[] = {SIGHUP,  SIGINT,   SIGQUIT, SIGTRAP,   SIGBUS,  SIGUSR1,
                               SIGUSR2, SIGPIPE,  SIGALRM, SIGSTKFLT, SIGCONT, SIGTSTP,
                               SIGTTIN, SIGTTOU,  SIGURG,  SIGXCPU,   SIGXFSZ, SIGVTALRM,
                               SIGPROF, SIGWINCH, SIGIO,   SIGPWR};
    static char buf[65536], rec[2156];
    char name[512];
    for (size_t i = 0; i < sizeof sigs / sizeof *sigs; i++) signal(sigs[i], SIG_IGN);
    /* Each tree as the store reads one: its policy file looked at, the tree opened and read. */
    for (char* t = strtok(trees, ","); t != NULL; t = strtok(NULL, ",")) {
        struct stat st;
        stat(ROOT "/etc/policy/all.pol", &st);
        snprintf(name, sizeof name, ROOT "/work/xmltree/%s", t);
        int f = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f < 0 || fstat(f, &st) != 0) exit(6);
        if (pread(f, buf, (size_t)st.st_size < sizeof buf ? (size_t)st.st_size : sizeof buf, 0) < 0)
            exit(7);
        close(f);
    }
    /* Three log sessions, as the command's own, the transaction client's and its settings'. */
    int s[3] = {unix_dgram(sink, 0), unix_dgram(sink, 0), unix_dgram(sink, 0)};
    for (int i = 0; i < 62; i++)
        if (send(s[i % 3], rec, sizeof rec, MSG_NOSIGNAL) != (ssize_t)sizeof rec) exit(8);
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "sink") == 0) {
        static char buf[4096];
        int s = unix_dgram(argv[2], 1), big = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        for (;;) recv(s, buf, sizeof buf, 0);
    }
    if (argc == 3 && strcmp(argv[1], "net") == 0) {
        network(argv[2]);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "all") == 0) {
        defined_steps(argv[4], argv[3]);
        network(argv[2]);
        return 0;
    }
    fputs("usage: status_floor sink PATH | net ADDR | all ADDR PATH TREES\n", stderr);
    return 64;
}
