// lib/moxxmlparse: the settings parser as a program, for the statically linked commands,
// which cannot load the parser plug-in.
//   moxxmlparse - NAME    parses its standard input as the document NAME
//   moxxmlparse -f NAME   parses the file NAME itself (one its caller could not read)
// The answer on standard output is the frame described in xml_parse.h.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml_parse.h"

namespace {

std::string g_answer;

template <typename T>
void put(const T& v) {
    g_answer.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void relay(const char* line) {
    const auto n = static_cast<uint32_t>(std::strlen(line));
    put(n);
    g_answer.append(line, n);
}

bool read_all(int fd, std::string& text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, size_t(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

bool write_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0)
            at += size_t(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool from_input = argc == 3 && std::strcmp(argv[1], "-") == 0;
    if (argc != 3 || (!from_input && std::strcmp(argv[1], "-f") != 0)) {
        std::fputs("usage: moxxmlparse - NAME | -f NAME\n", stderr);
        return 64;
    }
    std::string text;
    if (from_input && !read_all(STDIN_FILENO, text)) {
        std::perror("moxxmlparse: standard input");
        return 74;
    }
    g_answer.assign(kParseFrameMagic, sizeof kParseFrameMagic);
    const size_t rc_at = g_answer.size();
    put(int32_t{0});
    char* block = nullptr;
    size_t size = 0;
    const int32_t rc = moxxml_parse_tree(from_input ? text.data() : nullptr, text.size(), argv[2],
                                         relay, &block, &size);
    std::memcpy(g_answer.data() + rc_at, &rc, sizeof rc);
    put(kParseFrameEnd);
    put(uint64_t{size});
    if (block != nullptr) g_answer.append(block, size);
    std::free(block);
    if (!write_all(STDOUT_FILENO, g_answer)) {
        std::perror("moxxmlparse: standard output");
        return 74;
    }
    return 0;
}
