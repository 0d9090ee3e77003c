// The SMB monitor's password proofs and share-name conversion: the LAN Manager and NT
// hashes with their 24-byte challenge responses (own DES and MD4), Shift-JIS passwords as
// 16-bit code-page values, and EUC-JP share names converted to Shift-JIS.
#pragma once

#include <cstddef>
#include <cstdint>

extern int global_is_multibyte_codepage;

void SMBencrypt(const unsigned char* passwd, const unsigned char* c8, unsigned char* p24);
void SMBNTencrypt(const unsigned char* passwd, const unsigned char* c8, unsigned char* p24);
void E_P16(const unsigned char* p14, unsigned char* p16);
void E_P24(const unsigned char* p21, const unsigned char* c8, unsigned char* p24);
void SMBOWFencrypt(const unsigned char* passwd16, const unsigned char* c8, unsigned char* p24);
void E_md4hash(const unsigned char* passwd, unsigned char* p16);
void smbhash(unsigned char* out, const unsigned char* in, const unsigned char* key, int forw);
void str_to_key(const unsigned char* str, unsigned char* key);
void mdfour(unsigned char* out, const unsigned char* in, int n);

int dos_PutUniCode(char* dst, const char* src, std::ptrdiff_t len, bool null_terminate);
int get_character_len(int c);
int skip_multibyte_char(int c);
int skip_kanji_multibyte_char(int c);
void default_unicode_map();
void free_maps();

void euc_to_sj(char* dst, const char* src);
uint16_t j2sj(int row, int cell);
uint16_t regularize_sjis(uint16_t code);

// The longest password the responses take and the longest share name converted.
constexpr std::size_t kSmbPasswordMax = 255;
constexpr std::size_t kSmbShareMax = 255;
