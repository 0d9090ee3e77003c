// The VM agent's command line, words split at NUL bytes: whatever the words, an accepted
// line names one action, a resource and a group of at most 32 characters, and a
// destination exactly for a migration.
#include <cstring>
#include <string>
#include <vector>

#include "vm.h"

ST_PARAM stParam;
void LogTrace(int, const char*, int, const char*, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"moxvm"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    words.push_back(cur);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    ST_PARAM p{};
    if (CheckParam(static_cast<int>(argv.size()), argv.data(), p) != 0) return 0;
    if (p.action != VM_ACT_START && p.action != VM_ACT_STOP && p.action != VM_ACT_MIGRATE)
        __builtin_trap();
    if (!p.prscname || !p.pgrpname || std::strlen(p.prscname) > 32 ||
        std::strlen(p.pgrpname) > 32 || p.prscname[0] == '-' || p.pgrpname[0] == '-')
        __builtin_trap();
    if ((p.action == VM_ACT_MIGRATE) != (p.targethost != nullptr)) __builtin_trap();
    return 0;
}
