// moxwebmc's entry; everything else lives in the core library the tests link too.
#include "webmc.h"

int main(int argc, char** argv) {
    return webmc_main(argc, argv);
}
