// mox_psqlw's entry and its error classifier (kind 1: a connection handle, kind 2: a
// failed query's result).
#pragma once

extern "C" int CheckPsqlErr(int kind, const void* handle);
int psqlw_main(int argc, char** argv);
