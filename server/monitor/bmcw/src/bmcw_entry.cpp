#include "bmcw.h"

int main(int argc, char** argv) {
    return bmcw_main(argc, argv);
}
