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
