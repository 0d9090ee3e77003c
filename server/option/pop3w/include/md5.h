// MD5 as published in RFC 1321, for the APOP digest.
#pragma once

#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // bits, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
void MD5Final(unsigned char digest[16], MD5_CTX* context);

// Appends the digest of `text` (up to its terminator) to `out`, which must be zeroed, as
// 32 upper-case hexadecimal digits.
int Md5en(const char* text, char* out);
