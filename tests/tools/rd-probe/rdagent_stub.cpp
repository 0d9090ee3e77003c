// Stands in for the system-resource agent: copied to "<install>/ha/sra/bin/moxsrad" and
// started by that full path with no argument, so its command line is exactly the path the
// prediction daemon looks for. It waits until a signal ends it.
#include <unistd.h>

int main() {
    while (true) pause();
}
