// Test entry for unit tests that create System V objects, set the host name or fill the
// install path: they run only inside tests/tools/mox-sandbox, never on the host itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* mark = std::getenv("MOX_IN_SANDBOX");
    if (mark == nullptr || std::strcmp(mark, "1") != 0) {
        std::fprintf(stderr,
                     "%s: run this test through tests/tools/mox-sandbox (or ctest); "
                     "it changes host name, IPC objects and the install path\n",
                     argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
