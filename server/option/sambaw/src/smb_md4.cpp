// MD4 (RFC 1320) for the NT hash. The bit count is 32 bits wide: the inputs are passwords
// of at most 258 bytes.
#include <cstdint>
#include <cstring>

#include "smbencrypt.h"

namespace {

// Pads a byte string into 64-byte blocks and folds each block into four chaining words, whose
// final values are the 16-byte digest. mdfour sets the words to their start values, passes the
// blocks through copy64 and mdfour64, writes the words out with copy4 and then clears them. The
// words are file-level variables that mdfour64 updates in place, so one hash has to finish before
// the next begins. Words are read and written low byte first, whatever the byte order of the
// machine.
uint32_t A, B, C, D;

uint32_t F(uint32_t X, uint32_t Y, uint32_t Z) {
    return (X & Y) | ((~X) & Z);
}
uint32_t G(uint32_t X, uint32_t Y, uint32_t Z) {
    return (X & Y) | (X & Z) | (Y & Z);
}
uint32_t H(uint32_t X, uint32_t Y, uint32_t Z) {
    return X ^ Y ^ Z;
}
// Rotates left. s has to stay between 1 and 31, since a shift by 32 is undefined; the rounds pass
// 3 to 19.
uint32_t lshift_md4(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The step assigns to its first argument, and the calls rotate the argument order, so each step
// works on the word the step before it has just changed. The order of the calls is part of the
// result.
#define ROUND1(a, b, c, d, k, s) a = lshift_md4(a + F(b, c, d) + X[k], s)
#define ROUND2(a, b, c, d, k, s) a = lshift_md4(a + G(b, c, d) + X[k] + 0x5A827999u, s)
#define ROUND3(a, b, c, d, k, s) a = lshift_md4(a + H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

void mdfour64(const uint32_t* M) {
    uint32_t X[16];
    for (int j = 0; j < 16; j++) X[j] = M[j];
    const uint32_t AA = A, BB = B, CC = C, DD = D;

    ROUND1(A, B, C, D, 0, 3);
    ROUND1(D, A, B, C, 1, 7);
    ROUND1(C, D, A, B, 2, 11);
    ROUND1(B, C, D, A, 3, 19);
    ROUND1(A, B, C, D, 4, 3);
    ROUND1(D, A, B, C, 5, 7);
    ROUND1(C, D, A, B, 6, 11);
    ROUND1(B, C, D, A, 7, 19);
    ROUND1(A, B, C, D, 8, 3);
    ROUND1(D, A, B, C, 9, 7);
    ROUND1(C, D, A, B, 10, 11);
    ROUND1(B, C, D, A, 11, 19);
    ROUND1(A, B, C, D, 12, 3);
    ROUND1(D, A, B, C, 13, 7);
    ROUND1(C, D, A, B, 14, 11);
    ROUND1(B, C, D, A, 15, 19);

    ROUND2(A, B, C, D, 0, 3);
    ROUND2(D, A, B, C, 4, 5);
    ROUND2(C, D, A, B, 8, 9);
    ROUND2(B, C, D, A, 12, 13);
    ROUND2(A, B, C, D, 1, 3);
    ROUND2(D, A, B, C, 5, 5);
    ROUND2(C, D, A, B, 9, 9);
    ROUND2(B, C, D, A, 13, 13);
    ROUND2(A, B, C, D, 2, 3);
    ROUND2(D, A, B, C, 6, 5);
    ROUND2(C, D, A, B, 10, 9);
    ROUND2(B, C, D, A, 14, 13);
    ROUND2(A, B, C, D, 3, 3);
    ROUND2(D, A, B, C, 7, 5);
    ROUND2(C, D, A, B, 11, 9);
    ROUND2(B, C, D, A, 15, 13);

    ROUND3(A, B, C, D, 0, 3);
    ROUND3(D, A, B, C, 8, 9);
    ROUND3(C, D, A, B, 4, 11);
    ROUND3(B, C, D, A, 12, 15);
    ROUND3(A, B, C, D, 2, 3);
    ROUND3(D, A, B, C, 10, 9);
    ROUND3(C, D, A, B, 6, 11);
    ROUND3(B, C, D, A, 14, 15);
    ROUND3(A, B, C, D, 1, 3);
    ROUND3(D, A, B, C, 9, 9);
    ROUND3(C, D, A, B, 5, 11);
    ROUND3(B, C, D, A, 13, 15);
    ROUND3(A, B, C, D, 3, 3);
    ROUND3(D, A, B, C, 11, 9);
    ROUND3(C, D, A, B, 7, 11);
    ROUND3(B, C, D, A, 15, 15);

    A += AA;
    B += BB;
    C += CC;
    D += DD;
}

#undef ROUND1
#undef ROUND2
#undef ROUND3

void copy64(uint32_t* M, const unsigned char* in) {
    for (int i = 0; i < 16; i++)
        M[i] = (static_cast<uint32_t>(in[i * 4 + 3]) << 24) |
               (static_cast<uint32_t>(in[i * 4 + 2]) << 16) |
               (static_cast<uint32_t>(in[i * 4 + 1]) << 8) | static_cast<uint32_t>(in[i * 4]);
}

void copy4(unsigned char* out, uint32_t x) {
    out[0] = static_cast<unsigned char>(x & 0xFF);
    out[1] = static_cast<unsigned char>((x >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>((x >> 16) & 0xFF);
    out[3] = static_cast<unsigned char>((x >> 24) & 0xFF);
}

}  // namespace

void mdfour(unsigned char* out, const unsigned char* in, int n) {
    unsigned char buf[128];
    uint32_t M[16];
    // Taken before the loop, which counts n down to the bytes still left.
    const uint32_t b = static_cast<uint32_t>(n) * 8;
    A = 0x67452301u;
    B = 0xefcdab89u;
    C = 0x98badcfeu;
    D = 0x10325476u;
    // A full last block is left to the padding below: n = 64 does not enter the loop, n = 80
    // enters once and leaves 16.
    while (n > 64) {
        copy64(M, in);
        mdfour64(M);
        in += 64;
        n -= 64;
    }
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, in, static_cast<std::size_t>(n));
    buf[n] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes. With 55 bytes left they still fit one
    // block (55 + 9 = 64); with 56 the length moves to the end of a second block. The upper half
    // of the length stays zero from the memset.
    if (n <= 55) {
        copy4(buf + 56, b);
        copy64(M, buf);
        mdfour64(M);
    } else {
        copy4(buf + 120, b);
        copy64(M, buf);
        mdfour64(M);
        copy64(M, buf + 64);
        mdfour64(M);
    }
    std::memset(buf, 0, sizeof buf);
    copy64(M, buf);
    copy4(out, A);
    copy4(out + 4, B);
    copy4(out + 8, C);
    copy4(out + 12, D);
    A = B = C = D = 0;
}
