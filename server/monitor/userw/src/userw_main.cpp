// moxuserw: "--monitor -n NAME" under the resource monitor, "--halt" from the process
// manager before a halt or reboot.
#include "userw.h"

int main(int argc, char** argv) {
    return userw_main(argc, argv);
}
