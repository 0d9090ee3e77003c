// mdagt-client [OPTION]... ADDRESS PORT ID
//
// Sends one request to a mirror agent and prints its answer: a line
// "iDataSize <n> iStatus 0x<x> bytes <n>" and a line of the answer's bytes in hex, or
// "closed" when the agent ended the connection without a byte (exit status 3). The
// request is what a requester builds (mark, sizes, id, the id's name, body) unless an
// option says otherwise, so broken requesters can be played too:
//   --mark TEXT         protocol mark (default "Agt1.02")
//   --name TEXT         LocalFuncName (default the id's name)
//   --data-size N       iDataSize as sent (default the real length)
//   --result-size N     iResultSize (default 8)
//   --body-size N       body bytes after the header (zeros; default what the fields need)
//   --index N           network-order int at offset 92
//   --int OFFSET=VALUE  network-order int at OFFSET (repeatable)
//   --raw OFFSET=VALUE  int in this host's order at OFFSET (repeatable)
//   --text OFFSET=TEXT  text at OFFSET, zero-terminated (repeatable)
//   --noise N           N bytes of noise ('x') before the request
//   --split N           send the first N bytes, then the rest after a pause
//   --web               read the 8-byte header, then iDataSize - 8 bytes (else iResultSize)
//   --timeout S         time-out of the connect and of each read (default 10)
//   --any-port          connect from any port (root otherwise connects from one below 1024)
//   --unsigned          send no proof
// As the requesters do, root signs the request with the cluster key of the configuration.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agt_proto.h"
#include "cs_fd.h"
#include "cs_io.h"
#include "cs_proof.h"

namespace {

std::optional<long long> number(std::string_view s) {
    long long v = 0;
    const int base = s.starts_with("0x") ? 16 : 10;
    if (base == 16) s.remove_prefix(2);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

int usage() {
    std::fprintf(stderr,
                 "usage: mdagt-client [--mark T] [--name T] [--data-size N] [--result-size N] "
                 "[--body-size N] [--index N] [--int OFF=V]... [--raw OFF=V]... "
                 "[--text OFF=T]... [--noise N] [--split N] [--web] [--timeout S] "
                 "ADDRESS PORT ID\n");
    return 2;
}

struct Put {
    size_t offset;
    std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
    std::string mark = AGT_MARK;
    std::optional<std::string> name;
    std::optional<long long> data_size, body_size;
    long long result_size = 8, noise = 0, split = 0, timeout = 10;
    bool web = false, any_port = false, unsigned_request = false;
    std::vector<Put> puts;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&] { return std::string_view(argv[++i]); };
        auto num = [&](long long& out) {
            const auto v = has_value ? number(value()) : std::nullopt;
            if (v) out = *v;
            return v.has_value();
        };
        auto pair = [&](std::string_view& off, std::string_view& rest) {
            if (!has_value) return false;
            const std::string_view v = value();
            const size_t eq = v.find('=');
            if (eq == std::string_view::npos) return false;
            off = v.substr(0, eq);
            rest = v.substr(eq + 1);
            return number(off).has_value() && *number(off) >= 0 && *number(off) < AGT_MAX_DATA;
        };
        long long n = 0;
        std::string_view off, rest;
        if (a == "--mark" && has_value) {
            mark = value();
        } else if (a == "--name" && has_value) {
            name = std::string(value());
        } else if (a == "--data-size" && num(n)) {
            data_size = n;
        } else if (a == "--result-size" && num(result_size)) {
        } else if (a == "--body-size" && num(n)) {
            body_size = n;
        } else if (a == "--index" && num(n)) {
            const uint32_t w = htonl(static_cast<uint32_t>(n));
            puts.push_back({92, std::string(reinterpret_cast<const char*>(&w), 4)});
        } else if ((a == "--int" || a == "--raw") && pair(off, rest) && number(rest)) {
            uint32_t w = static_cast<uint32_t>(*number(rest));
            if (a == "--int") w = htonl(w);
            puts.push_back({static_cast<size_t>(*number(off)),
                            std::string(reinterpret_cast<const char*>(&w), 4)});
        } else if (a == "--text" && pair(off, rest)) {
            puts.push_back({static_cast<size_t>(*number(off)), std::string(rest) + '\0'});
        } else if (a == "--noise" && num(noise)) {
        } else if (a == "--split" && num(split)) {
        } else if (a == "--timeout" && num(timeout)) {
        } else if (a == "--web") {
            web = true;
        } else if (a == "--any-port") {
            any_port = true;
        } else if (a == "--unsigned") {
            unsigned_request = true;
        } else if (!a.starts_with("--")) {
            args.emplace_back(a);
        } else {
            return usage();
        }
    }
    if (args.size() != 3 || !number(args[2]) || result_size < 0 || noise < 0 || timeout < 1)
        return usage();
    const int id = static_cast<int>(*number(args[2]));

    size_t length = sizeof(AGENT_REQUEST);
    for (const Put& p : puts) length = std::max(length, p.offset + p.bytes.size());
    if (body_size) length = sizeof(AGENT_REQUEST) + static_cast<size_t>(*body_size);
    std::vector<uint8_t> req(std::max(length, sizeof(AGENT_REQUEST)));
    std::memcpy(req.data(), mark.data(), std::min<size_t>(mark.size(), 9));
    const std::string fname = name ? *name : std::string(agt::request_name(id));
    std::memcpy(req.data() + 24, fname.data(), std::min<size_t>(fname.size(), AGT_NAME_SIZE));
    const uint32_t head[3] = {htonl(static_cast<uint32_t>(data_size ? *data_size : length)),
                              htonl(static_cast<uint32_t>(result_size)),
                              htonl(static_cast<uint32_t>(id))};
    std::memcpy(req.data() + 12, head, sizeof head);
    for (const Put& p : puts)
        if (p.offset < req.size())
            std::memcpy(req.data() + p.offset, p.bytes.data(),
                        std::min(p.bytes.size(), req.size() - p.offset));

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(args[0].c_str(), args[1].c_str(), &hints, &found) != 0) return usage();
    cs::UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    cs::ConnectLimits connect_limits;
    connect_limits.deadline = cs::deadline_in(std::chrono::seconds(timeout));
    connect_limits.from_reserved_port = !any_port;
    const cs::ConnectOutcome out =
        fd ? cs::connect_within(fd.get(), found->ai_addr, found->ai_addrlen, connect_limits)
           : cs::ConnectOutcome{cs::IoResult::Failed, errno};
    freeaddrinfo(found);
    if (!out.ok()) {
        errno = out.error;
        std::perror("connect");
        return 1;
    }
    timeval tv{static_cast<time_t>(timeout), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!unsigned_request && fname.size() <= AGT_PROOF_NAME_MAX)
        cs::proof_sign_to_peer(cs::process_cluster_key(),
                               {AGT_PROOF_PROTOCOL, AGT_PROOF_HEAD_AT, AGT_PROOF_TAG_AT}, fd.get(),
                               req);
    req.insert(req.begin(), static_cast<size_t>(noise), 'x');
    const size_t first = split > 0 ? std::min(req.size(), static_cast<size_t>(split)) : req.size();
    const auto limits = [&] {
        return cs::IoLimits{cs::deadline_in(std::chrono::seconds(timeout))};
    };
    if (!cs::write_all(fd.get(), req.data(), first, limits()).ok()) {
        std::puts("closed");
        return 3;
    }
    if (first < req.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a segment of its own
        if (!cs::write_all(fd.get(), req.data() + first, req.size() - first, limits()).ok()) {
            std::puts("closed");
            return 3;
        }
    }
    std::vector<uint8_t> answer(static_cast<size_t>(web ? 8 : result_size));
    cs::IoOutcome got = cs::read_exact(fd.get(), answer.data(), answer.size(), limits());
    answer.resize(got.done);
    if (web && got.ok()) {
        uint32_t ds;
        std::memcpy(&ds, answer.data(), 4);
        const long long more = static_cast<long long>(ntohl(ds)) - 8;
        if (more > 0 && more <= AGT_MAX_DATA) {
            answer.resize(8 + static_cast<size_t>(more));
            got = cs::read_exact(fd.get(), answer.data() + 8, static_cast<size_t>(more), limits());
            answer.resize(8 + got.done);
        }
    }
    if (answer.empty()) {
        std::puts("closed");
        return 3;
    }
    AGENT_RESULT h{};
    std::memcpy(&h, answer.data(), std::min(answer.size(), sizeof h));
    std::printf("iDataSize %d iStatus 0x%x bytes %zu\n", static_cast<int32_t>(ntohl(h.iDataSize)),
                static_cast<unsigned>(ntohl(h.iStatus)), answer.size());
    for (uint8_t b : answer) std::printf("%02x", b);
    std::printf("\n");
    return got.ok() ? 0 : 4;
}
