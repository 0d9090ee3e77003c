// The converters and copies: the fixed byte cases, JIS X 0208 text against the C library's
// iconv, characters cut by the chunk limit at every offset, NUL bytes, CR LF at the limit,
// and what the copies do with modes, times, links, FIFOs and the umask.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cfconv.h"
#include "testfile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// The buffer allows two output bytes per input byte, since one half-width byte or one LF becomes
// two bytes and 0xF0 0x40 becomes three from two; the extra 4 keep it non-empty for empty input.
// The converters return the length they wrote and the string is cut to that, so NUL bytes inside
// the result survive. A mode other than CFCONV_S2U runs utos.
Bytes run(int mode, const Bytes& in) {
    std::string out(2 * in.size() + 4, '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    out.resize(mode == CFCONV_S2U ? stou(p, o, in.size()) : utos(p, o, in.size()));
    return out;
}

// What iconv makes of in; empty when it refuses.
Bytes oracle(const char* from, const char* to, const Bytes& in) {
    // iconv_open takes the target encoding first, the reverse of this helper's own parameter
    // order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // iconv returns -1 for an invalid or cut character and also when the 16 output bytes run out,
    // so this helper suits single characters; a longer text would come back empty.
    if (rc == static_cast<size_t>(-1) || il != 0) return {};
    // iconv lowers ol as it writes, so 14 bytes left of 16 mean a two-byte result.
    out.resize(out.size() - ol);
    return out;
}

// The expected bytes are given per direction because the two are not inverses everywhere: 0xF0
// 0x40 becomes 8F E8 BE, but 8F E8 BE goes back to E4 BC, the code of the plain pair E8 BE. A
// character cut at the end of the input is copied as it stands, not dropped. U2S puts a CR before
// an LF without regard to the byte in front, so CR LF gains a second CR. The NUL row gives
// explicit lengths because a bare literal would end at its first NUL.
TEST(CfConv, FixedCases) {
    struct Case {
        const char* name;
        int mode;
        Bytes in, out;
    } cases[] = {
        {"hiragana", CFCONV_S2U, "\x82\xA0", "\xA4\xA2"},
        {"ideographic space", CFCONV_S2U, "\x81\x40", "\xA1\xA1"},
        {"half-width", CFCONV_S2U, "\xB1", "\x8E\xB1"},
        {"lead 0x85", CFCONV_S2U, "\x85\x9F", "\x8E\xA1"},
        {"lead 0xF0", CFCONV_S2U, "\xF0\x40", "\x8F\xE8\xBE"},
        {"CR LF", CFCONV_S2U, "a\r\nb", "a\nb"},
        {"lone CR", CFCONV_S2U, "a\rb", "a\rb"},
        {"NUL kept", CFCONV_S2U, Bytes("a\0b\r\n", 5), Bytes("a\0b\n", 4)},
        {"cut lead at end", CFCONV_S2U, "a\x82", "a\x82"},
        {"hiragana back", CFCONV_U2S, "\xA4\xA2", "\x82\xA0"},
        {"half-width back", CFCONV_U2S, "\x8E\xB1", "\xB1"},
        {"0x8F back", CFCONV_U2S, "\x8F\xE8\xBE", "\xE4\xBC"},
        {"LF", CFCONV_U2S, "a\n", "a\r\n"},
        {"CR LF doubles CR", CFCONV_U2S, "\r\n", "\r\r\n"},
        {"cut 0x8F at end", CFCONV_U2S, "\x8F\xE8", "\x8F\xE8"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.mode, c.in), c.out) << c.name;
}

TEST(CfConv, Jisx0208AgreesWithIconv) {
    int compared = 0;
    for (int lead = 0x81; lead <= 0xEF; ++lead) {
        // In Shift_JIS the bytes 0xA1 to 0xDF are half-width characters on their own and do not
        // lead a pair.
        if (lead > 0x9F && lead < 0xE0) continue;
        if (lead == 0x85) continue;  // a house rule, not JIS X 0208
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            const Bytes sjis{static_cast<char>(lead), static_cast<char>(trail)};
            const Bytes euc = oracle("SHIFT_JIS", "EUC-JP", sjis);
            if (euc.size() != 2) continue;  // unassigned there
            ASSERT_EQ(run(CFCONV_S2U, sjis), euc) << std::hex << lead << " " << trail;
            ASSERT_EQ(run(CFCONV_U2S, euc), sjis) << std::hex << lead << " " << trail;
            ++compared;
        }
    }
    // If iconv lacks one of the encodings, oracle returns empty for each pair and the loop
    // compares nothing; this floor turns that into a failure. JIS X 0208 has 6879 characters, so
    // 6000 leaves room for differences in the C library's tables.
    EXPECT_GT(compared, 6000);
}

// gtest builds a new fixture object per test, so env_ starts from its defaults and a dirmode set
// in one test does not reach the next. The directory on disk has one fixed name, which is why
// SetUp wipes it first.
class CfConvFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = "/tmp/cfconv";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Repeated calls in one test reuse the same "out", so a copy that left the tail of a longer
    // earlier result in place would show as a mismatch. The check is an EXPECT because gtest's
    // ASSERT macros need a function returning void.
    Bytes copy(int mode, const Bytes& in) {
        testfile::write_file(path("in"), in);
        const int rc = mode == CFCONV_S2U
                           ? cpfile_s2u(env_, path("in").c_str(), path("out").c_str())
                           : cpfile_u2s(env_, path("in").c_str(), path("out").c_str());
        EXPECT_EQ(rc, 0);
        return testfile::read_file(path("out"));
    }
    // lstat reports the entry itself, so a link standing in for a file would show its own mode. If
    // lstat fails, st stays zeroed and the result is 0.
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir_;
    CfConvEnv env_;
};

// A character cut by the chunk limit is carried whole into the next chunk, whichever
// offset it lands on and whatever the direction.
TEST_F(CfConvFiles, CharactersAroundTheChunkLimit) {
    struct Dir {
        int mode;
        Bytes ch;
    } dirs[] = {{CFCONV_S2U, "\x82\xA0"},
                {CFCONV_S2U, "\xF0\x40"},
                {CFCONV_U2S, "\xA4\xA2"},
                {CFCONV_U2S, "\x8F\xE8\xBE"},
                {CFCONV_U2S, "\x8E\xB1"}};
    for (const auto& d : dirs) {
        // The nine offsets put the limit before or inside the run of three characters. With the
        // two-byte 82 A0 and at equal to CFCONV_CHUNK - 1, the lead is the last byte of the first
        // chunk and the trail the first of the next; a three-byte character is cut after one byte
        // at CFCONV_CHUNK - 1 and after two at CFCONV_CHUNK - 2.
        for (size_t at = CFCONV_CHUNK - 4; at <= CFCONV_CHUNK + 4; ++at) {
            Bytes in(at, 'a');
            for (int i = 0; i < 3; ++i) in += d.ch;
            in += Bytes(1, '\0') + "tail";
            // run converts the whole input in one call, without a chunk limit, so it serves as the
            // reference. A copy that treated the data as a C string would lose the NUL and the
            // tail.
            EXPECT_EQ(copy(d.mode, in), run(d.mode, in)) << "mode " << d.mode << " at " << at;
        }
    }
}

TEST_F(CfConvFiles, CrLfSplitAtTheLimitKeepsItsCr) {
    // The first CR is the last byte of the first chunk and its LF opens the second, so the pair is
    // not seen together and the CR stays. The second pair lies inside one chunk and becomes LF.
    // run would shorten both pairs, which is why the offset test above holds no CR LF.
    const Bytes line = Bytes(CFCONV_CHUNK - 1, 'a') + "\r\nb\r\n";
    EXPECT_EQ(copy(CFCONV_S2U, line), Bytes(CFCONV_CHUNK - 1, 'a') + "\r\nb\n");
}

TEST_F(CfConvFiles, ModesTimesAndUmask) {
    // A mask of 022 clears the group and other write bits of a file at creation, so a mode
    // containing them comes out whole only if it is set explicitly.
    const mode_t old = umask(022);
    testfile::write_file(path("src/mox.conf"), "x\r\n");
    testfile::write_file(path("src/scripts/g1/r1/start.sh"), "y\r\n");
    // The time lies far in the past, so a copy stamped with the current time cannot match it by
    // chance.
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path("src/scripts/g1/r1/start.sh").c_str(), tv), 0);
    env_.dirmode = 0750;
    ASSERT_EQ(cpdir(env_, path("src").c_str(), path("plain").c_str(), CFCONV_PLAIN), 0);
    ASSERT_EQ(cpdir(env_, path("src").c_str(), path("s2u").c_str(), CFCONV_S2U), 0);
    ASSERT_EQ(cpdir(env_, path("src").c_str(), path("u2s").c_str(), CFCONV_U2S), 0);
    EXPECT_EQ(mode_of(path("s2u/mox.conf")), 0600u);
    EXPECT_EQ(mode_of(path("s2u/scripts/g1/r1/start.sh")), 0755u);
    EXPECT_EQ(mode_of(path("s2u/scripts/g1")), 0750u);
    EXPECT_EQ(mode_of(path("plain")), 0750u);
    // The workstation copy of the configuration keeps the configuration's mode; its
    // other files get the open workstation mode.
    EXPECT_EQ(mode_of(path("u2s/mox.conf")), 0600u);
    EXPECT_EQ(mode_of(path("u2s/scripts/g1/r1/start.sh")), static_cast<mode_t>(CFCONV_U2S_MODE));
    EXPECT_EQ(testfile::read_file(path("s2u/mox.conf")), "x\n");
    EXPECT_EQ(testfile::read_file(path("u2s/mox.conf")), "x\r\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path("plain/scripts/g1/r1/start.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    // The umask can be read only by setting it, so this one call restores the old mask and returns
    // the one the copies left behind.
    EXPECT_EQ(umask(old), 022u) << "the copies must leave the umask alone";
}

// An uploaded tree is outside input: a link in it is not followed, a FIFO does not hang a
// copy, and emptying a tree removes links themselves, never what they name.
TEST_F(CfConvFiles, LinksFifosAndEmptying) {
    testfile::write_file(path("secret"), "secret");
    testfile::write_file(path("src/keep"), "k");
    ASSERT_EQ(symlink(path("secret").c_str(), path("src/link").c_str()), 0);
    // dirlink names the directory that holds src and the destinations, so a copy that followed it
    // would descend into its own tree.
    ASSERT_EQ(symlink(dir_.c_str(), path("src/dirlink").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    ASSERT_EQ(mkfifo(path("src/fifo").c_str(), 0600), 0);
    for (int mode : {CFCONV_PLAIN, CFCONV_S2U, CFCONV_U2S}) {
        const std::string dst = path("dst" + std::to_string(mode));
        ASSERT_EQ(cpdir(env_, path("src").c_str(), dst.c_str(), mode), 0) << mode;
        EXPECT_TRUE(fs::exists(dst + "/keep"));
        // symlink_status looks at the entry itself; exists on the bare path would follow a copied
        // link and report on its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/link")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/dirlink")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/fifo")));
    }
    // A FIFO or a link given as the single source is skipped with 0 and not reported as an error;
    // for the link, no destination file appears.
    EXPECT_EQ(cpfile(env_, path("src/fifo").c_str(), path("f2").c_str()), 0);
    EXPECT_EQ(cpfile(env_, path("src/link").c_str(), path("f3").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("f3")));
    // A link planted at a destination is not written through.
    ASSERT_EQ(symlink(path("secret").c_str(), path("dstlink").c_str()), 0);
    EXPECT_NE(cpfile(env_, path("src/keep").c_str(), path("dstlink").c_str()), 0);
    EXPECT_EQ(testfile::read_file(path("secret")), "secret");

    // emptydir refuses a plain file and leaves it in place. For a directory it removes the
    // contents and keeps the directory itself.
    EXPECT_EQ(emptydir(env_, path("src/keep").c_str()), CFCONV_ERR_EMPTY_NOTDIR);
    EXPECT_TRUE(fs::exists(path("src/keep")));
    EXPECT_EQ(emptydir(env_, path("nothing").c_str()), CFCONV_ERR_EMPTY_MISSING);
    ASSERT_EQ(emptydir(env_, path("src").c_str()), 0);
    EXPECT_TRUE(fs::is_empty(path("src")));
    EXPECT_EQ(testfile::read_file(path("secret")), "secret");
}

TEST_F(CfConvFiles, Refusals) {
    struct Case {
        const char* name;
        int rc;
    };
    testfile::write_file(path("file"), "f");
    fs::create_directories(path("dir"));
    // The calls run in the order written while the array is initialised, and their results are
    // matched with want by index, so a new case needs its code at the same position there. A
    // missing source has a different code for cpfile, cpdir and each of the two converters.
    const Case cases[] = {
        {"cpfile missing", cpfile(env_, path("none").c_str(), path("x").c_str())},
        {"cpfile dir", cpfile(env_, path("dir").c_str(), path("x").c_str())},
        {"cpdir missing", cpdir(env_, path("none").c_str(), path("x").c_str(), 0)},
        {"cpdir file", cpdir(env_, path("file").c_str(), path("x").c_str(), 0)},
        {"cpdir relative", cpdir(env_, path("dir").c_str(), "rel/x", 0)},
        {"s2u missing", cpfile_s2u(env_, path("none").c_str(), path("x").c_str())},
        {"u2s missing", cpfile_u2s(env_, path("none").c_str(), path("x").c_str())},
    };
    const int want[] = {CFCONV_ERR_SRC_MISSING, CFCONV_ERR_SRC_ISDIR, CFCONV_ERR_DIR_MISSING,
                        CFCONV_ERR_DIR_NOTDIR,  CFCONV_ERR_MKDIR,     CFCONV_ERR_S2U,
                        CFCONV_ERR_U2S};
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].rc, want[i]) << cases[i].name;
}

}  // namespace
