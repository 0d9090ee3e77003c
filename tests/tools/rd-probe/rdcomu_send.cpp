// Writes samples into the sample pipe as the analysis plug-in does, one record each:
//   rdcomu_send TIME CPU TOTAL FREE [COUNT [STEP]]   COUNT samples STEP seconds apart
//   rdcomu_send -                                    "TIME CPU TOTAL FREE" lines from stdin
// Exit 0 when every record was written; 1 (with the number written) otherwise.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "moxrdcomu.h"

namespace {

bool send(long long when, double cpu, unsigned long total, unsigned long free) {
    return rdcomu_trans(static_cast<time_t>(when), cpu, static_cast<unsigned>(total),
                        static_cast<unsigned>(free)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int sent = 0;
    int wanted = 0;
    if (argc == 2 && std::string(argv[1]) == "-") {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            long long when = 0;
            double cpu = 0;
            unsigned long total = 0, free = 0;
            if (!(in >> when >> cpu >> total >> free)) continue;
            ++wanted;
            sent += send(when, cpu, total, free) ? 1 : 0;
        }
    } else if (argc >= 5) {
        const long long when = std::atoll(argv[1]);
        const double cpu = std::atof(argv[2]);
        const unsigned long total = std::strtoul(argv[3], nullptr, 10);
        const unsigned long free = std::strtoul(argv[4], nullptr, 10);
        wanted = argc > 5 ? std::atoi(argv[5]) : 1;
        const long long step = argc > 6 ? std::atoll(argv[6]) : 60;
        for (int k = 0; k < wanted; ++k) sent += send(when + k * step, cpu, total, free) ? 1 : 0;
    } else {
        std::fprintf(stderr, "usage: rdcomu_send TIME CPU TOTAL FREE [COUNT [STEP]] | -\n");
        return 2;
    }
    std::printf("sent=%d\n", sent);
    return sent == wanted ? 0 : 1;
}
