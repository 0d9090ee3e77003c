// Value reads of the process manager through the configuration library.
#pragma once

#include <cstddef>

#include "moxxml.h"

// Result codes of the configuration library the manager tells apart.
inline constexpr int PM_XML_NOTEXIST = 4;

// Reads an integer or a text; the result is the library's.
int pm_get_int(const char* path, int* value);
int pm_get_str(const char* path, char* buffer, size_t size);

// Reads a setting, replacing a value that cannot be read by its default with the log line
// "xmllib_get_value(%s) failed(ret:%d)" (level 8 for a merely absent optional key).
int pm_read_int(const char* path, int fallback, bool absent_is_quiet);
void pm_read_str(const char* path, char* buffer, size_t size, const char* fallback,
                 bool absent_is_quiet);
