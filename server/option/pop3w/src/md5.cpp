// MD5 (RFC 1321): 64-byte blocks, four rounds of sixteen steps on four 32-bit words,
// little-endian words in and out.
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char kPadding[64] = {0x80};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void MD5_memcpy(unsigned char* out, const unsigned char* in, unsigned int len) {
    std::memcpy(out, in, len);
}

void MD5_memset(unsigned char* out, int value, unsigned int len) {
    std::memset(out, value, len);
}

void Encode(unsigned char* out, const uint32_t* in, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i]);
        out[j + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[j + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[j + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

void Decode(uint32_t* out, const unsigned char* in, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4)
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) |
                 (static_cast<uint32_t>(in[j + 3]) << 24);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    Decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    MD5_memset(reinterpret_cast<unsigned char*>(x), 0, sizeof x);
}

void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    if ((context->count[0] += length << 3) < (length << 3)) ++context->count[1];
    context->count[1] += length >> 29;
    const unsigned int part = 64 - index;
    unsigned int i = 0;
    if (length >= part) {
        MD5_memcpy(&context->buffer[index], input, part);
        MD5Transform(context->state, context->buffer);
        for (i = part; i + 63 < length; i += 64) MD5Transform(context->state, &input[i]);
        index = 0;
    }
    MD5_memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    unsigned char bits[8];
    Encode(bits, context->count, 8);
    const unsigned int index = (context->count[0] >> 3) & 0x3f;
    const unsigned int pad = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, pad);
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    MD5_memset(reinterpret_cast<unsigned char*>(context), 0, sizeof *context);
}

int Md5en(const char* text, char* out) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text),
              static_cast<unsigned int>(std::strlen(text)));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    char* at = out + std::strlen(out);
    for (unsigned char byte : digest) {
        std::snprintf(at, 3, "%02X", byte);
        at += 2;
    }
    return 0;
}
