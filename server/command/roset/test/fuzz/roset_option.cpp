// moxroset's command line as its option check takes it: the input split at NUL bytes into
// up to eight arguments after the program name. An accepted line must leave an operation,
// a scope only without a device or resource, and every field of the target terminated
// within its size.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roset.h"

int roset_timeout = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"moxroset"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 9; ++i) {
        if (data[i] == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < 9 && (!current.empty() || size == 0)) args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    roset_target t{};
    t.roflag = 2;
    const int rc = ckopt(static_cast<int>(args.size()), argv.data(), &t);
    if (strnlen(t.devname, sizeof t.devname) == sizeof t.devname ||
        strnlen(t.rscname, sizeof t.rscname) == sizeof t.rscname ||
        strnlen(t.rsctype, sizeof t.rsctype) == sizeof t.rsctype ||
        strnlen(t.disktype, sizeof t.disktype) == sizeof t.disktype)
        std::abort();
    // A scope never comes with a device or a resource (an empty one is still a target: it
    // fails later as an invalid device name).
    if (rc == 0 &&
        (t.op < 1 || t.op > 2 || (t.scope != 0 && (t.devname[0] != '\0' || t.rscname[0] != '\0'))))
        std::abort();
    return 0;
}
