/*
 * Passes the process arguments to mysqlw_main and returns its result.
 */
#include "mysqlw.h"

int main(int argc, char** argv) {
    return mysqlw_main(argc, argv);
}
