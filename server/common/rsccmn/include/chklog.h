// The configuration-check result file: every agent that checks a resource of a new
// configuration appends one block (start line, one line per finding, end line), each
// line with a single write to a file opened for appending. A line that cannot reach the
// file goes to the program log instead.
#pragma once

int chk_log_init(const char* type, const char* rscname, const char* path);
int chk_log_write(int level, int msgno, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int chk_log_start(const char* type, const char* rscname);
int chk_log_end(const char* type, const char* rscname);
int chk_log_term(const char* type, const char* rscname);
