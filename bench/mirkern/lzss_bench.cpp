// The mirror driver's LZSS (64 KiB recovery blocks in 1 and 2 chunks, 4 KiB sync vectors in
// one) against `gzip -1` on the same bytes, for zeros, text and random data: MB/s of the
// encoder and of the decoder, and the ratio of encoded to original bytes. An encoding
// that does not shrink counts as the block itself, as the sender then sends it plain.
//   build/default/bin/mirkern_lzss_bench [MiB per kind, default 16]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mirkern_compress.h"
#include "mirkern_user.h"
#include "testproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Builds the input for one kind. The fixed seed gives the same bytes on each run, so figures from
// separate runs can be compared. A kind other than "random" or "text" keeps the zeros the vector
// starts with, which is how "zeros" is made.
Bytes make(const std::string& kind, size_t size) {
    Bytes b(size);
    std::mt19937 rng(7);
    if (kind == "random") {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
    } else if (kind == "text") {
        static const char* words[] = {"mirror ",   "disk ",      "cluster ",  "server ", "group ",
                                      "failover ", "heartbeat ", "resource ", "\n",      "the "};
        size_t i = 0;
        // The bound is tested in both loops, so the last word is cut off where the buffer ends.
        while (i < size)
            for (const char* c = words[rng() % 10]; *c && i < size; c++) b[i++] = *c;
    }
    return b;
}

// Encode and decode times in seconds, and the encoded size in bytes that report() divides by the
// input size.
struct Result {
    double enc_s = 0, dec_s = 0;
    uint64_t out = 0;
};

// Encodes and decodes the data block by block, adding up the time of the calls. A tail shorter
// than a block is skipped; main's sizes are whole MiB, which 65536 and 4096 both divide, so there
// is none. The chunk count must stay within the 8 entries of res.
Result lzss(const Bytes& data, uint32_t block, int chunks) {
    Result r;
    Bytes out(block), back(block);
    compress_result res[8];
    for (size_t at = 0; at + block <= data.size(); at += block) {
        uint32_t total = 0;
        int all = 0;
        auto t = Clock::now();
        const int rc =
            mirkern_compress(data.data() + at, block, out.data(), block, &total, &all, res, chunks);
        r.enc_s += since(t);
        // The encoder's time was already added, so a block that does not shrink still costs
        // encoding time but adds no decoding time. If no block shrinks, dec_s stays 0 and the
        // ratio is exactly 1.000.
        if (rc != 0 || !all || total >= block) {
            r.out += block;
            continue;
        }
        r.out += total;
        t = Clock::now();
        uint32_t done = 0;
        // The chunks are decoded in order into one buffer: done is both the next write position
        // and what is taken off the room left. If the first of two chunks yields 32768 bytes, the
        // second starts at 32768 with 32768 left.
        for (int k = 0; k < chunks; k++) {
            uint32_t produced = 0;
            mirkern_uncompress(back.data() + done, block - done, res[k].data, res[k].out_len,
                               &produced);
            done += produced;
        }
        r.dec_s += since(t);
        if (done != block) std::fprintf(stderr, "decode came short\n");
    }
    return r;
}

// Runs gzip over the whole input as a single file, so both times include starting the process and
// collecting its output. Unlike in lzss(), the output size is counted as it is, and the ratio can
// exceed 1 on random data.
Result gzip(const Bytes& data) {
    Result r;
    char in[] = "/tmp/lzss-bench-XXXXXX";
    const int fd = mkstemp(in);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror("bench input");
        std::exit(1);
    }
    close(fd);
    auto t = Clock::now();
    const auto o = testproc::run_output({"/usr/bin/gzip", "-1", "-c", in});
    r.enc_s = since(t);
    r.out = o.out.size();
    // gzip -d goes by the file suffix, so the compressed copy needs the .gz name. It is written
    // between the two timed spans.
    const std::string gz = std::string(in) + ".gz";
    FILE* f = std::fopen(gz.c_str(), "wb");
    std::fwrite(o.out.data(), 1, o.out.size(), f);
    std::fclose(f);
    t = Clock::now();
    testproc::run_output({"/usr/bin/gzip", "-d", "-c", gz});
    r.dec_s = since(t);
    unlink(in);
    unlink(gz.c_str());
    return r;
}

// MB here means 1,000,000 bytes: 16 MiB is 16777216 bytes, so 0.1 s prints 167.8 MB/s. A time of
// zero prints 0.0 instead of dividing by it.
void report(const std::string& kind, const char* what, size_t size, const Result& r) {
    std::printf("%-7s %-24s enc %8.1f MB/s  dec %8.1f MB/s  ratio %.3f\n", kind.c_str(), what,
                r.enc_s > 0 ? size / r.enc_s / 1e6 : 0.0, r.dec_s > 0 ? size / r.dec_s / 1e6 : 0.0,
                static_cast<double>(r.out) / size);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16) << 20;
    if (mkuser::load({{5}}) != 0) {  // the compression threads belong to a loaded driver
        std::fprintf(stderr, "driver load failed\n");
        return 1;
    }
    // The buffer is made once per kind, so the four rows of a kind describe identical bytes.
    for (const std::string kind : {"zeros", "text", "random"}) {
        const Bytes data = make(kind, size);
        report(kind, "lzss 64 KiB, 1 chunk", size, lzss(data, 65536, 1));
        report(kind, "lzss 64 KiB, 2 chunks", size, lzss(data, 65536, 2));
        report(kind, "lzss 4 KiB vectors", size, lzss(data, 4096, 1));
        report(kind, "gzip -1", size, gzip(data));
    }
    mkuser::unload();
    return 0;
}
