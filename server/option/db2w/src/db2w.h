// mox_db2w's pieces shared by its two files, its tests and its fuzz target.
#pragma once

int db2w_main(int argc, char** argv);

// The user check of every method and table command: 0, or 6 with its description when
// the user is not in the system's user database.
int db2w_check_user(void);

// The alert texts' source character set for a LANG value with none configured, or null.
const char* db2w_charset_source(const char* characterset);
