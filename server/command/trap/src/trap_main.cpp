// moxtrap --event -t type -s server -i id -l level -d date -m message
// Started by the event daemon for an event with trap destinations; reports by exit status.
#include "trap.h"

int main(int argc, char** argv) {
    cmdinfo_t info;
    int status = trap_init_cmd(info, argc, argv);
    if (status == TRAP_OK) status = trap_do_cmd(info);
    trap_term_cmd(info);
    return status;
}
