// mox_oraclew: the Oracle monitor (type oraclew) on the database monitor frame, with the
// client library (OCI) loaded by path, and its external commands (the tnsping listener
// check, the listener diagnostics of "--collect", the error-information collection of the
// resident supervisor). The readers of outside text are apart for the tests.
#pragma once

#include <cstddef>
#include <string>

int oraclew_main(int argc, char** argv);

// The client's major version from the library path: the number after ".so." in the file
// name (libclntsh.so.10.1: 10); 0 without a "/" or without such a number.
int oraclew_client_version(const char* path);
// The code set of alert texts that a character set (NLS_LANG) names; "" for none.
const char* oraclew_codeset(const char* charset);
// A value that may stand in the direct local connection's descriptor: none of
// ( ) = ' " , \ # and no control character.
bool oraclew_descriptor_safe(const char* value);
// The direct local connection's descriptor for a home and an instance (at most 2046
// characters).
std::string oraclew_descriptor(const char* home, const char* sid);
// A process id given to "--collect": a positive decimal number without a leading zero,
// nothing else.
bool oraclew_positive_pid(const char* text);

// The last-error file's line "flag:code|collected".
struct OraLastError {
    int flag = 0;
    char code[1024] = "";
    char collected[1024] = "";
};
bool oraclew_parse_last_error(const char* line, OraLastError* out);

// The instance status query's answer "instance,database" (up to 30 characters): 0 when
// the database is open for work, else 8 with the part that says why in `why`.
int oraclew_judge_status(const char* text, std::string* why);

// tnsping's output judged line by line as the check does: 0 when the last line begins
// with "OK", 3 for another last line, -1 for no output; `last` is the deciding line
// ("(blank line)" for an empty one).
int oraclew_judge_tnsping(const std::string& output, std::string* last);
