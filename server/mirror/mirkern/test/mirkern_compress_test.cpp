// Compression of mirror data: the chunk split, the LZSS encoding checked by a decoder of
// the test's own (written from the format, not from the driver), the driver's decoder at
// its limits, and calls 75 and 76.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mirkern_compress.h"
#include "mirkern_world.h"

namespace {

using mkworld::call;

// Flag byte, then up to 8 items; a set bit (least significant first) is a literal, a clear
// one a reference of 12 bits of position and 4 bits of length - 3, into a window of 4096
// bytes that starts zero-filled and is written from 4078 on. nullopt: a cut reference.
std::optional<std::vector<uint8_t>> reference_decode(std::span<const uint8_t> in) {
    std::array<uint8_t, 4096> window{};
    // 4078 is 4096 less 18, the longest reference (length nibble 15, plus 3). The window position
    // has to advance exactly as the encoder's did, since references name window positions and not
    // distances back.
    size_t w = 4078, i = 0;
    std::vector<uint8_t> out;
    auto put = [&](uint8_t c) {
        out.push_back(c);
        window[w] = c;
        w = (w + 1) % window.size();
    };
    while (i < in.size()) {
        const uint8_t flags = in[i++];
        // The last group may hold fewer than 8 items; flag bits left over when the input ends mean
        // nothing.
        for (int item = 0; item < 8 && i < in.size(); item++) {
            if (flags & (1 << item)) {
                put(in[i++]);
                continue;
            }
            // A reference cut after its first byte counts as a broken encoding here, while the
            // driver's decoder ends quietly with 0 on the same input (the "cut reference" case of
            // DecoderLimits).
            if (in.size() - i < 2) return std::nullopt;
            // The first byte is the low 8 bits of the position, the high nibble of the second its
            // bits 8 to 11. Bytes 0xEE 0xF3 give 0xEE | 0xF00 = 4078 and a length of 3 + 3 = 6.
            const size_t pos = in[i] | (size_t{in[i + 1]} & 0xF0) << 4;
            const size_t len = (in[i + 1] & 0x0F) + 3u;
            i += 2;
            // Each byte is stored before the next is read, so a reference may run on into bytes it
            // has just written; a copy of the whole range at once would decode such repeats
            // wrongly.
            for (size_t k = 0; k < len; k++) put(window[(pos + k) % window.size()]);
        }
    }
    return out;
}

// The chunks' data pointers lead into either out or the caller's input, so the input must outlive
// this struct. Moving it keeps them valid because the vector's buffer moves along; a copy would
// still point into the original's out.
struct Compressed {
    int result = -1;
    uint32_t total = 0;
    int all_compressed = -1;
    std::vector<compress_result> chunks;
    std::vector<uint8_t> out;
};

Compressed compress(const std::vector<uint8_t>& in, int n) {
    Compressed c;
    c.out.assign(in.size(), 0);
    // 8 is the largest chunk count the driver accepts. The array is cut to n only after the call,
    // and to nothing for a count outside 1 to 8.
    c.chunks.resize(8);
    c.result = mirkern_compress(in.data(), static_cast<uint32_t>(in.size()), c.out.data(),
                                static_cast<uint32_t>(c.out.size()), &c.total, &c.all_compressed,
                                c.chunks.data(), n);
    c.chunks.resize(n >= 1 && n <= 8 ? static_cast<size_t>(n) : 0);
    return c;
}

// Compression threads belong to a loaded driver.
class Lzss : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mkuser::load({{5, 7}}), 0); }
    void TearDown() override {
        mkuser::unload();
        mkuser::log_clear();
    }
};

// Each case spoils one argument of a call that would otherwise be accepted. Counts between the
// accepted 1, 2, 4 and 8 are refused as well as those outside. The output must be as long as the
// input: 63 bytes for 64 are refused even though 64 equal bytes would encode to far less.
TEST_F(Lzss, RefusedArguments) {
    std::vector<uint8_t> in(64, 1), out(64);
    uint32_t total = 7;
    int all = 7;
    compress_result res[8];
    struct Case {
        const char* name;
        uint32_t out_len;
        uint32_t* total;
        int* all;
        compress_result* results;
        int n;
    } cases[] = {
        {"no chunks", 64, &total, &all, res, 0},    {"3 chunks", 64, &total, &all, res, 3},
        {"16 chunks", 64, &total, &all, res, 16},   {"no total", 64, nullptr, &all, res, 1},
        {"no flag", 64, &total, nullptr, res, 1},   {"no results", 64, &total, &all, nullptr, 1},
        {"output short", 63, &total, &all, res, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            mirkern_compress(in.data(), 64, out.data(), c.out_len, c.total, c.all, c.results, c.n),
            PG_DRV_INVALID)
            << c.name;
    }
}

TEST_F(Lzss, ChunksSplitTheInputAndShrinkOnlyWhenTheyFit) {
    // The fixed seed gives the same bytes in every run, so whether they shrink does not vary.
    std::mt19937 rng(7);
    std::vector<uint8_t> random(4096);
    for (auto& b : random) b = static_cast<uint8_t>(rng());

    // 10 bytes in 4: 2, 2, 2 and 4; none can shrink, so each goes as its input
    const std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Compressed c = compress(ten, 4);
    ASSERT_EQ(c.result, 0);
    const uint32_t lens[] = {2, 2, 2, 4};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(c.chunks[k].in_len, lens[k]) << k;
        EXPECT_EQ(c.chunks[k].out_len, lens[k]) << k;
        EXPECT_EQ(c.chunks[k].compressed, 0) << k;
        // Every chunk before the last takes 10 / 4 = 2 bytes, so chunk k starts at 2k and the
        // last, with the remainder, at 6. A chunk that did not shrink points at the input itself,
        // not into the output buffer.
        EXPECT_EQ(c.chunks[k].data, ten.data() + 2 * k) << k;
    }
    EXPECT_EQ(c.total, 10u);
    EXPECT_EQ(c.all_compressed, 0);

    c = compress(random, 1);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.chunks[0].compressed, 0);
    EXPECT_EQ(c.all_compressed, 0);
    EXPECT_EQ(c.total, 4096u);
    EXPECT_EQ(c.chunks[0].data, random.data());

    // zeros match the initial window from the first byte: the first item is a reference
    const std::vector<uint8_t> zeros(4096, 0);
    c = compress(zeros, 1);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(c.all_compressed, 1);
    // The format allows little less than this bound: 4096 zeros need 228 references of at most 18
    // bytes, which is 456 bytes, plus 29 flag bytes, 485 in all against a limit of 512. An encoder
    // that settles for clearly shorter matches fails here.
    EXPECT_LT(c.total, 4096u / 8);
    EXPECT_EQ(c.chunks[0].data, c.out.data());
    EXPECT_EQ(c.chunks[0].data[0] & 1, 0);
    EXPECT_EQ(reference_decode({c.chunks[0].data, c.total}), zeros);

    // one chunk that shrinks beside one that does not
    std::vector<uint8_t> half(zeros);
    std::copy(random.begin(), random.begin() + 2048, half.begin() + 2048);
    c = compress(half, 2);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.chunks[0].compressed, 1);
    EXPECT_EQ(c.chunks[1].compressed, 0);
    EXPECT_EQ(c.chunks[1].data, half.data() + 2048);
    // A single chunk left as it was clears the common flag, yet the other chunk stays encoded and
    // counts in the total with its shorter length. A receiver therefore has to go by each chunk's
    // own flag.
    EXPECT_EQ(c.all_compressed, 0);
    EXPECT_EQ(c.total, c.chunks[0].out_len + 2048);
}

TEST_F(Lzss, DecoderLimits) {
    // "ab" then a reference back to it of length 6: 8 bytes "abababab"
    const uint8_t ref_pos = 4078 & 0xFF, ref_high = (4078 >> 4) & 0xF0;
    // Flag byte 0x03 marks two literals and then a reference. Position 4078 is 0xFEE, so its bytes
    // are 0xEE and 0xF0 | 3. The length of 6 reaches past the two bytes written so far, so the
    // copy has to repeat its own output.
    const std::vector<uint8_t> stream = {0x03, 'a', 'b', ref_pos, uint8_t(ref_high | 3)};
    const std::string abab = "abababab";
    // An item that does not fit is refused whole: with a capacity of 7 the reference of 6 writes
    // nothing, although 5 bytes are free after "ab". Input that merely ends early, even within a
    // reference, is no error.
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        uint32_t cap;
        int result;
        std::string out;
    } cases[] = {
        {"exact capacity", stream, 8, 0, abab},
        {"reference one byte too long", stream, 7, PG_DRV_INVALID, "ab"},
        {"literal past the capacity", {0xFF, 'x', 'y'}, 1, PG_DRV_INVALID, "x"},
        {"ends after a flag byte",
         {0xFF, 'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 0x01},
         64,
         0,
         "xyzwvuts"},
        {"cut reference", {0x00, 0x12}, 64, 0, ""},
        {"window starts zero-filled", {0x00, 0x00, 0x0F}, 64, 0, std::string(18, '\0')},
        {"empty", {}, 64, 0, ""},
    };
    for (const Case& c : cases) {
        // The 16 bytes past the capacity keep an overrun inside the vector, where it shows as a
        // changed 0xEE at out[cap].
        std::vector<uint8_t> out(c.cap + 16, 0xEE);
        // The decoder must store its count on a refusal and on empty input too, because the
        // comparison below takes that many bytes from out.
        uint32_t produced = 12345;
        EXPECT_EQ(mirkern_uncompress(out.data(), c.cap, c.in.data(),
                                     static_cast<uint32_t>(c.in.size()), &produced),
                  c.result)
            << c.name;
        EXPECT_EQ(std::string(out.begin(), out.begin() + produced), c.out) << c.name;
        EXPECT_EQ(out[c.cap], 0xEE) << c.name << ": written past the capacity";
    }
}

// Buffers of 1 to 65,536 bytes of mixed entropy: zeros, runs, words, random bytes, and
// pieces of each; 100 in CI, MOX_LZSS_BUFFERS (1,000 under the label long) otherwise.
std::vector<uint8_t> generated(std::mt19937& rng, size_t index) {
    // The fixed lengths sit around the format's limits: 3 and 18 are the shortest and longest
    // reference, 4096 the window. Later buffers draw a length from 1 to 65536.
    static const size_t edges[] = {1, 2, 3, 17, 18, 19, 4077, 4096, 4097, 65536};
    const size_t len = index < std::size(edges) ? edges[index] : 1 + rng() % 65536;
    static const char* const words[] = {"mirror ", "disk ", "sector ", "\n", "0000 ", "NMP5 "};
    std::vector<uint8_t> b;
    b.reserve(len);
    const unsigned kind = rng() % 5;
    while (b.size() < len) {
        // Kinds 0 to 3 fill the whole buffer with one sort of piece; kind 4 picks a new sort for
        // every run.
        const unsigned piece = kind == 4 ? rng() % 4 : kind;
        const size_t run = 1 + rng() % 600;
        for (size_t k = 0; k < run && b.size() < len; k++) {
            switch (piece) {
                case 0:
                    b.push_back(0);
                    break;
                case 1:
                    b.push_back(static_cast<uint8_t>(run));
                    break;
                case 2: {
                    // Here a run counts words, not bytes, so the inner loop needs its own check to
                    // stop exactly at len.
                    const char* w = words[rng() % std::size(words)];
                    for (; *w && b.size() < len; w++) b.push_back(static_cast<uint8_t>(*w));
                    break;
                }
                default:
                    b.push_back(static_cast<uint8_t>(rng()));
            }
        }
    }
    return b;
}

TEST_F(Lzss, RoundTrips) {
    size_t count = 100;
    if (const char* e = std::getenv("MOX_LZSS_BUFFERS")) count = std::strtoul(e, nullptr, 10);
    // All buffers come from one generator in order, so a higher count only appends buffers and the
    // index in a failure message always names the same data.
    std::mt19937 rng(20261218);
    for (size_t i = 0; i < count; i++) {
        const std::vector<uint8_t> in = generated(rng, i);
        const bool zeros = std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; });
        for (int n : {1, 2, 4, 8}) {
            const std::string name = "buffer " + std::to_string(i) + " (" +
                                     std::to_string(in.size()) + " bytes) in " + std::to_string(n);
            Compressed c = compress(in, n);
            ASSERT_EQ(c.result, 0) << name;
            uint32_t total = 0, offset = 0;
            bool all = true;
            for (const compress_result& r : c.chunks) {
                // The chunk's place is the sum of the lengths before it, so the chunks must come
                // in input order without gaps; the check after the loop proves that they cover the
                // whole input.
                const std::span<const uint8_t> input(in.data() + offset, r.in_len);
                offset += r.in_len;
                total += r.out_len;
                all = all && r.compressed;
                if (!r.compressed) {
                    ASSERT_EQ(r.data, input.data()) << name;
                    ASSERT_EQ(r.out_len, r.in_len) << name;
                    // 64 zeros fit in four references and a flag byte, 9 bytes. Very short chunks
                    // may stay as they are: one zero byte would need two.
                    ASSERT_FALSE(zeros && r.in_len >= 64) << name << ": zeros did not shrink";
                    continue;
                }
                ASSERT_LE(r.out_len, r.in_len) << name;
                const auto decoded = reference_decode({r.data, r.out_len});
                ASSERT_TRUE(decoded && std::equal(decoded->begin(), decoded->end(), input.begin(),
                                                  input.end()))
                    << name;
                // The driver's decoder gets exactly the chunk's length as capacity, so one byte
                // too many is refused and one too few shows in produced.
                std::vector<uint8_t> back(r.in_len);
                uint32_t produced = 0;
                ASSERT_EQ(mirkern_uncompress(back.data(), r.in_len, r.data, r.out_len, &produced),
                          0)
                    << name;
                ASSERT_EQ(produced, r.in_len) << name;
                ASSERT_TRUE(std::equal(back.begin(), back.end(), input.begin())) << name;
            }
            ASSERT_EQ(offset, in.size()) << name;
            ASSERT_EQ(c.total, total) << name;
            ASSERT_EQ(c.all_compressed, all ? 1 : 0) << name;
        }
    }
}

class CompressFlag : public mkworld::World {};

TEST_F(CompressFlag, SetKeepsWhatIsMinusOneAndGetReports) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    // The cases build on each other and must stay in this order: -1 leaves the value set by an
    // earlier case, so {2, -1} still reports type 5 from the case before. The first case shows
    // that the type is 1 before anything sets it.
    struct Case {
        int32_t flag, type;
        int32_t want_flag, want_type;
        const char* line;
    } cases[] = {
        {1, -1, 1, 1, "(Sync data : ON) (Recovery data : OFF)"},
        {-1, 5, 1, 5, "(Sync data : ON) (Recovery data : OFF)"},
        {2, -1, 2, 5, "(Sync data : OFF) (Recovery data : ON)"},
        {3, 0, 3, 0, "(Sync data : ON) (Recovery data : ON)"},
        {0, -1, 0, 0, "(Sync data : OFF) (Recovery data : OFF)"},
    };
    for (const Case& c : cases) {
        // The first two cases log the same line, so without clearing the second would count 2.
        mkuser::log_clear();
        PG_NMP_COMPRESS_FLAG set{0, c.flag, c.type};
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_COMPRESS_FLAG, set), 0);
        EXPECT_EQ(set.error, PG_DRV_OK);
        EXPECT_EQ(mkuser::log_count(std::string("<event: 280> NMP5 requested to change compress "
                                                "flag. ") +
                                    c.line),
                  1u)
            << c.flag << "/" << c.type;
        // 99 is a value no case expects, so a call that left a field unwritten would be noticed.
        PG_NMP_COMPRESS_FLAG get{0, 99, 99};
        ASSERT_EQ(call(5, MIRKERN_GET_NMP_COMPRESS_FLAG, get), 0);
        EXPECT_EQ(get.error, PG_DRV_OK);
        EXPECT_EQ(get.compress_flag, c.want_flag) << c.flag << "/" << c.type;
        EXPECT_EQ(get.compress_type, c.want_type) << c.flag << "/" << c.type;
    }
    for (unsigned cmd : {MIRKERN_SET_NMP_COMPRESS_FLAG, MIRKERN_GET_NMP_COMPRESS_FLAG}) {
        PG_NMP_COMPRESS_FLAG r{0, 1, 1};
        // The call itself returns 0 for an absent NMP; the refusal is only in the error field.
        ASSERT_EQ(call(7, cmd, r), 0);
        EXPECT_EQ(r.error, PG_DRV_NO_NMP);
    }
    EXPECT_EQ(mkuser::log_count("NMP7 device does not exist. (mirkern_nmp_set_compress_flag)"), 1u);
    EXPECT_EQ(mkuser::log_count("NMP7 device does not exist. (mirkern_nmp_get_compress_flag)"), 1u);
}

}  // namespace
