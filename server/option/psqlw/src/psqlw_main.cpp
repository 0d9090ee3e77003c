/*
 * Passes the command line to psqlw_main and returns its result as the exit code.
 */
#include "psqlw.h"

int main(int argc, char** argv) {
    return psqlw_main(argc, argv);
}
