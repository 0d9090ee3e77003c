// cs_rmudir emptying a work directory of FILES files (100 per subdirectory, default 10,000)
// against `rm -rf` of the same content, each over a freshly written tree below /tmp.
//
//   build/default/bin/cs_rmudir_bench [FILES]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cs.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void build_tree(const fs::path& top, int files) {
    fs::remove_all(top);
    for (int i = 0; i < files; ++i) {
        const fs::path dir = top / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i))) << "x";
    }
}

double seconds_of(void (*f)(const fs::path&), const fs::path& top) {
    const auto t0 = Clock::now();
    f(top);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const fs::path top = fs::path("/tmp") / ("cs-rmudir-bench-" + std::to_string(getpid()));
    build_tree(top, files);
    const double ours = seconds_of(
        [](const fs::path& t) {
            if (cs_rmudir(t.c_str(), 0, nullptr) != 0) std::fprintf(stderr, "cs_rmudir failed\n");
        },
        top);
    const bool emptied = fs::is_directory(top) && fs::is_empty(top);
    build_tree(top, files);
    const double rm = seconds_of(
        [](const fs::path& t) {
            // The same work by hand: the content goes, the directory stays.
            const std::string cmd = "rm -rf " + t.string() + "/*";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "rm failed\n");
        },
        top);
    fs::remove_all(top);
    std::printf("files=%d cs_rmudir=%.3fs (emptied=%s) rm -rf=%.3fs ratio=%.2f\n", files, ours,
                emptied ? "yes" : "no", rm, rm > 0 ? ours / rm : 0.0);
    return emptied ? 0 : 1;
}
