// The parser plug-in's one entry, looked up by name when libmoxxml loads it.
#pragma once

#include <cstddef>

#include "mox_export.h"

enum { MOXXML_PARSE_REFUSED = -1, MOXXML_PARSE_EMPTY = 0, MOXXML_PARSE_TREE = 1 };

// Parses `len` bytes of `text` (null: the file `name` itself) as a settings document. On
// MOXXML_PARSE_TREE, *tree is a malloc'd tree block of *size bytes. Each of the parser's
// messages goes to `report`.
MOX_API int moxxml_parse_tree(const char* text, size_t len, const char* name,
                              void (*report)(const char* line), char** tree, size_t* size);
using MoxxmlParseFn = decltype(&moxxml_parse_tree);

// The same parse run by the helper program lib/moxxmlparse, for a statically linked
// program, which cannot load the plug-in. Linked into such programs only.
MOX_API int moxxml_parse_child(const char* text, size_t len, const char* name,
                               void (*report)(const char* line), char** tree, size_t* size);

// What the helper writes on its standard output: kParseFrameMagic, the int32 result, each of
// the parser's messages as a uint32 length and its bytes, kParseFrameEnd, then the uint64
// size of the tree block and the block itself (native byte order: both ends are one host).
inline constexpr char kParseFrameMagic[4] = {'M', 'X', 'P', '1'};
inline constexpr unsigned kParseFrameEnd = 0xFFFFFFFFu;
