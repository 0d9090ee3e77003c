// The Sybase monitor's texts: server messages joined by the message handler into its
// fixed buffer (first byte: the buffer's size, then NUL-separated messages), the database
// name written as a literal of the status query, and the directories taken from the
// library path. The joined buffer stays terminated within its size, keeps what it
// collected and takes the first message as far as it fits; the literal, its doubled quotes undone,
// gives back exactly the name and has no lone quote; the directories are prefixes of the path.
#include <cstring>
#include <string>
#include <vector>

#include "sybasew.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t cap = 1 + data[0] % 64;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<char> buf(cap + 1, '\x5a');
    buf[0] = '\0';
    std::string before;
    std::size_t from = 0;
    while (from <= in.size()) {
        std::size_t end = in.find('\0', from);
        if (end == std::string::npos) end = in.size();
        const std::string msg = in.substr(from, end - from);
        sybasew_append_message(buf.data(), cap, msg.c_str());
        // Within the buffer, terminated, and what was collected stays as it was.
        if (buf[cap] != '\x5a' || strnlen(buf.data(), cap) >= cap) __builtin_trap();
        const std::string now(buf.data());
        if (now.compare(0, before.size(), before) != 0) __builtin_trap();
        if (before.empty() && now != msg.substr(0, cap - 1)) __builtin_trap();
        before = now;
        from = end + 1;
    }

    const std::string text = in.substr(0, in.find('\0'));
    const std::string q = sybasew_quoted(text.c_str());
    std::string back;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\'') {
            if (i + 1 >= q.size() || q[i + 1] != '\'') __builtin_trap();
            ++i;
        }
        back += q[i];
    }
    if (back != text) __builtin_trap();

    std::string dir, home;
    if (sybasew_env_dirs(text.c_str(), &dir, &home)) {
        if (text.compare(0, dir.size(), dir) != 0 || dir.compare(0, home.size(), home) != 0)
            __builtin_trap();
    }
    return 0;
}
