/*
 * Passes the command line to sybasew_main and returns its result as the exit status.
 */
#include "sybasew.h"

int main(int argc, char** argv) {
    return sybasew_main(argc, argv);
}
