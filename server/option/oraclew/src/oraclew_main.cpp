#include "oraclew.h"

int main(int argc, char** argv) {
    return oraclew_main(argc, argv);
}
