// mox_psqlw's entry, the connection-string quoting and its error classifier (kind 1: a
// connection handle, kind 2: a failed query's result).
#pragma once

#include <string>

extern "C" int CheckPsqlErr(int kind, const void* handle);
int psqlw_main(int argc, char** argv);
// A connection-string value: quoted, with \ and ' escaped.
std::string psqlw_quoted(const char* value);
