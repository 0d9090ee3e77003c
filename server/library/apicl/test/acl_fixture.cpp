/*
 * Sets up the surroundings the client library is tested in: configuration files under the install
 * path, a TCP server whose replies come from a callback, the node-manager segment and helper
 * processes. A Conf becomes policy files and mox.conf, and the peer's port goes into it, so the
 * peer has to exist first. The peer's own thread accepts, receives, records and answers, and
 * shares its script and records with the test's thread under one mutex. Helpers that use ASSERT
 * macros end only themselves on failure, so their caller carries on unless it looks for a fatal
 * failure.
 */
#include "acl_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apicom.h"
#include "apiconv.h"
#include "shmnm.h"
#include "testfile.h"
#include "testproc.h"
#include "testwait.h"

namespace acltest {

void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

// Device 400 of s1 is named by no heartbeat entry of the default configuration, so that address
// belongs to the server without being an interconnect.
Conf two_servers(int port) {
    Conf c;
    c.port = port;
    c.servers = {
        {"s1",
         0,
         {{"0", "127.0.1.1/8"}, {"1", "127.0.2.1"}, {"2", "/dev/ttyS0"}, {"400", "127.0.4.1"}}},
        {"s2", 1, {{"0", "127.0.1.2/8"}, {"1", "127.0.2.2"}, {"2", "/dev/ttyS0"}}},
    };
    return c;
}

void write_tree(const Conf& c) {
    std::filesystem::create_directories(kInstPath + "/work");
    std::filesystem::create_directories(kInstPath + "/log");
    write_file(
        "etc/policy/all.pol",
        "<root><all><charset>ASCII</charset><path>" + kInstPath +
            "</path><edition>X</edition><version>1.0.0</version><num><server>4</server><hbr>" +
            std::to_string(c.hbr) +
            "</hbr><npr>2</npr><group>2</group><resource>2</resource><monitor>2</monitor>"
            "</num></all></root>\n");
    // The installed policies of the client libraries, as they are.
    const char* src = std::getenv("MOX_SOURCE_DIR");
    // With MOX_SOURCE_DIR unset the policies are looked for below the current directory. A file
    // that cannot be opened leaves the stream empty, so the assertion catches a missing policy as
    // well as an empty one.
    for (const char* name : {"apicl", "trncl"}) {
        std::ifstream pol(std::string(src != nullptr ? src : ".") + "/etc/policy/" + name + ".pol");
        std::stringstream ss;
        ss << pol.rdbuf();
        ASSERT_FALSE(ss.str().empty()) << "etc/policy/" << name << ".pol of the source tree";
        write_file(std::string("etc/policy/") + name + ".pol", ss.str());
    }
    const std::string recv =
        c.recv_maxsize > 0
            ? "<recv><maxsize>" + std::to_string(c.recv_maxsize) + "</maxsize></recv>"
            : "";
    write_file("etc/policy/apisv.pol",
               "<root><apisv><log><level>4</level></log>" + recv + "</apisv></root>\n");
    write_file(
        "etc/policy/cluster.pol",
        "<root><cluster><api><waittime>90</waittime></api><heartbeat><timeout>30000</timeout>"
        "</heartbeat><timeinfo><use>1</use></timeinfo></cluster></root>\n");
    write_file("etc/policy/reg.pol",
               "<root><reg><evttime>" + std::to_string(c.timeinfo) + "</evttime></reg></root>\n");
    write_file("etc/policy/trnsv.pol", "<root><trnsv><log><level>4</level></log></trnsv></root>\n");
    write_file("etc/policy/lanhb.pol", "<root><lanhb><useapi>1</useapi></lanhb></root>\n");
    write_file("etc/policy/comhb.pol", "<root><comhb><useapi>0</useapi></comhb></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/ipc.pol",
               "<root><ipc><log><level>4</level><size>1000000</size></log></ipc></root>\n");

    // The transaction port 29002 is fixed here and again in the arguments of FakeTrn; the two must
    // stay equal. A heartbeat text in the Conf replaces the whole default element, and then the
    // device ids it names must exist in the servers' lists.
    std::string conf =
        "<?xml version=\"1.0\"?>\n<root><cluster><api><port>" + std::to_string(c.port) +
        "</port><timeout>" + std::to_string(c.tout) +
        "</timeout></api><trns><port>29002</port></trns></cluster>" +
        (c.heartbeat.empty()
             ? "<heartbeat><types name=\"lanhb\"/><types name=\"comhb\"/>"
               "<lanhb name=\"lanhb1\"><priority>1</priority><device>0</device></lanhb>"
               "<lanhb name=\"lanhb2\"><priority>2</priority><device>1</device></lanhb>"
               "<comhb name=\"comhb1\"><priority>0</priority><device>2</device></comhb>"
               "</heartbeat>"
             : c.heartbeat);
    for (const Server& s : c.servers) {
        conf += "<server name=\"" + s.name + "\"><priority>" + std::to_string(s.priority) +
                "</priority>";
        for (const auto& [id, addr] : s.devices)
            conf += "<device id=\"" + id + "\"><info>" + addr + "</info></device>";
        conf += "</server>";
    }
    conf += "</root>\n";
    write_file("etc/mox.conf", conf);
    // The name goes in by length, without a terminating null. The call needs the privilege to
    // change the host name and affects everything that shares this host name, so the tests belong
    // in a sandbox.
    ASSERT_EQ(sethostname(c.myname.data(), c.myname.size()), 0);
}

// The message is still in network order, hence the conversion. The copy avoids reading a header
// through a byte pointer that need not be aligned; msg must hold at least a whole header.
int32_t Received::code() const {
    MOXAPI_HDR h{};
    std::memcpy(&h, msg.data(), sizeof(h));
    return static_cast<int32_t>(ntohl(static_cast<uint32_t>(h.code)));
}

namespace {

std::string addr_text(const sockaddr_in& a) {
    char buf[64] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return buf;
}

// Fills the header in host order and converts only at the end, once the payload is in place. Both
// size fields count the payload without the header: a payload of 9 bytes gives a message of
// MOXAPI_HDR_SIZE + 9 with both sizes 9. A raw answer has just its header converted and takes
// precedence over param; without either, the conversion of the payload follows from the reply
// code.
std::vector<uint8_t> build_reply(const Received& r, const Answer& a) {
    std::vector<uint8_t> msg(MOXAPI_HDR_SIZE + a.payload.size());
    MOXAPI_HDR h{};
    std::memcpy(h.magicwd, a.bad_magic ? "xom" : "mox", 3);
    std::memcpy(h.version, "1.0", 3);
    h.code = moxapi_reply_code(r.code());
    h.status = a.status;
    h.allsize = h.size = static_cast<uint32_t>(a.payload.size());
    std::memcpy(msg.data(), &h, sizeof(h));
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for zero bytes.
    if (!a.payload.empty())
        std::memcpy(msg.data() + MOXAPI_HDR_SIZE, a.payload.data(), a.payload.size());
    if (a.raw)
        apiconv::convert_header(reinterpret_cast<MOXAPI_HDR*>(msg.data()), apiconv::Dir::hton);
    else if (a.param)
        apiconv::convert_param_message(msg.data(), a.param_type, apiconv::Dir::hton);
    else
        apiconv::convert_message(msg.data(), apiconv::Dir::hton);
    return msg;
}

}  // namespace

// Binds to port 0 so that the system picks a free one, which getsockname then reads back; tests
// never compete for a fixed port. The socket listens before the constructor returns, so a client
// may connect at once, even before the thread has reached its first poll.
Peer::Peer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listen_, 64), 0);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    script_ = [](const Received&) { return Answer{}; };
    // Started last: the thread uses the socket and the script, and setting those needs no lock as
    // long as it does not run.
    thread_ = std::thread([this] { run(); });
}

// The thread notices the flag between two rounds, so the join takes about one poll interval plus
// whatever a running script still needs; a script that never returns would hang here. The socket
// is closed only after the join because the thread polls it until then.
Peer::~Peer() {
    stop_ = true;
    thread_.join();
    close(listen_);
}

// Blocks while a script is running, since run() calls it with the mutex held. For the same reason
// a script must not call script(), received(), connections() or clear() on its own peer: the mutex
// is not recursive.
void Peer::script(Script s) {
    std::lock_guard<std::mutex> lk(mu_);
    script_ = std::move(s);
}

std::vector<Received> Peer::received() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
}

std::vector<std::string> Peer::connections() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_;
}

void Peer::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    got_.clear();
    conns_.clear();
}

// One thread serves the connections in turn, so a script that waits holds up every other client
// too. A connection stays open for further requests until a receive fails or the peer ends.
void Peer::run() {
    struct Conn {
        int fd;
        std::string peer, local;
    };
    // Entry i of the poll list belongs to conns[i - 1], as entry 0 is the listening socket. The
    // rest of the round relies on this pairing.
    std::vector<Conn> conns;
    while (!stop_) {
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
        // The 20 ms limit bounds how long a stop request goes unnoticed while nothing arrives. A
        // failed poll is simply tried again.
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in p{}, l{};
            socklen_t pl = sizeof(p), ll = sizeof(l);
            int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&p), &pl, SOCK_CLOEXEC);
            if (fd >= 0) {
                getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
                conns.push_back({fd, addr_text(p), addr_text(l)});
                std::lock_guard<std::mutex> lk(mu_);
                conns_.push_back(addr_text(p) + ">" + addr_text(l));
            }
        }
        // Runs over the poll list and not over conns, which may have grown by the connection just
        // accepted. With two old connections and a new one, fds has 3 entries and conns 3: i takes
        // 1 and 2, and the new one waits for the next round.
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Conn& c = conns[i - 1];
            void* msg = nullptr;
            size_t size = 0;
            if (recv_data(c.fd, &msg, &size, AC_ERROR_BASE) != 0) {
                close(c.fd);
                // Only marked here; erasing it now would shift the later connections against their
                // poll entries.
                c.fd = -1;
                continue;
            }
            Received r{c.peer, c.local,
                       std::vector<uint8_t>(static_cast<uint8_t*>(msg),
                                            static_cast<uint8_t*>(msg) + size)};
            std::free(msg);
            Answer a;
            {
                // Recording and scripting share one lock, so a test that sees a request in
                // received() knows that its script has returned. The reply is sent after the lock
                // is released and may still be on its way then.
                std::lock_guard<std::mutex> lk(mu_);
                got_.push_back(r);
                a = script_(r);
            }
            if (!a.silent) {
                std::vector<uint8_t> reply = build_reply(r, a);
                send_data(c.fd, reply.data(), reply.size(), AC_ERROR_BASE);
            }
        }
        std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const Conn& c : conns) close(c.fd);
}

// Starts the running binary again through /proc/self/exe with a filter for the one test, and
// passes on the environment. A process that could not be started gives -1 too, just like one that
// ran out of time.
int run_alone(const std::string& test) {
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("apicl_test"),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return -1;
    return testproc::reap_within(pid, std::chrono::seconds(60));
}

bool eventually(const std::function<bool()>& cond) {
    return testwait::eventually(cond, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// Does not report failure itself: whatever goes wrong leaves port_ at 0, so a test has to check
// listening(). The serial number gives each instance of this process its own script file.
FakeTrn::FakeTrn(const std::string& script, const std::vector<std::string>& addrs) {
    static int serial = 0;
    const std::string path = "/tmp/trnsv-fake-" + std::to_string(++serial) + ".scr";
    std::ofstream(path, std::ios::trunc) << script;
    const char* build = std::getenv("MOX_BUILD_DIR");
    std::vector<std::string> args = {
        std::string(build != nullptr ? build : ".") + "/test-bin/trnsv-fake", "-s", path, "-p",
        "29002"};
    for (const std::string& a : addrs) {
        args.emplace_back("-l");
        args.push_back(a);
    }
    // Both ends close on exec, so the child keeps only the copy made on its standard output.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go: with it open, a child that died early would never show as
    // end of file, and the read below would wait for its full time.
    close(fds[1]);
    if (rc == 0) pid_ = pid;
    // "listening PORT" once every address is bound; the rest of its output is not needed.
    std::string line;
    // Reads byte by byte so that nothing after the first line is consumed. The 10 seconds apply to
    // each byte, not to the line. End of file or a time-out leaves a line that does not match, and
    // port_ keeps its 0.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    std::sscanf(line.c_str(), "listening %d", &port_);
    // Kept open: a closed pipe would kill the stand-in at its next line. Tests are short
    // enough for its output to fit the pipe.
    out_ = fds[0];
}

FakeTrn::~FakeTrn() {
    // The guard matters: pid_ is -1 when nothing was started, and kill with -1 would signal every
    // process it may reach. The wait afterwards keeps the child from staying behind as a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

// Each value becomes eight hex digits, most significant first, and the size counts bytes. For rts
// 0 and the words 1 and 2 the result is 00000000 00000008 00000001 00000002, without the spaces.
std::string plugin_reply_hex(uint32_t rts, const std::vector<uint32_t>& words) {
    std::string hex;
    char buf[16];
    auto add = [&](uint32_t v) {
        std::snprintf(buf, sizeof(buf), "%08x", v);
        hex += buf;
    };
    add(rts);
    add(static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words) add(w);
    return hex;
}

void nm_create() {
    ASSERT_EQ(shmnm_create(), SHMNM_OK);
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("s1", 0), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("s2", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addhbrsc("lanhb", "lanhb1", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addhbrsc("lanhb", "lanhb2", 2), SHMNM_OK);
    ASSERT_EQ(shmnm_addhbrsc("comhb", "comhb1", 0), SHMNM_OK);
    // Sets status 1 for the two lanhb interconnects on both server slots.
    for (int sv = 0; sv < 2; ++sv)
        for (const char* n : {"lanhb1", "lanhb2"}) nm_set("lanhb", n, sv, 1);
}

void nm_set(const char* type, const char* name, int svid, int stat) {
    ASSERT_EQ(shmnm_sethbrscsvstat(type, name, svid, stat), SHMNM_OK);
}

// Also fit for a test that never created the segment: the attach then fails and the deletion is
// skipped. The loop gives back the attachments of this process, the one from nm_create included,
// until none is left.
void nm_delete() {
    if (shmnm_attach() == SHMNM_OK) shmnm_delete();
    while (shmnm_detach() == SHMNM_OK) {
    }
}

}  // namespace acltest
