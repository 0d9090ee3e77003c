/*
 * Hands the program's arguments to db2w_main and returns its result.
 */
#include "db2w.h"

int main(int argc, char** argv) {
    return db2w_main(argc, argv);
}
