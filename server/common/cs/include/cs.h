// Common small utilities linked into many programs (static library moxcs).
//
// Each takes the caller's log handle as its last argument and traces through it; a null
// handle writes nothing. Results: 0 success, 6 failure (`CS_NG`), and for cs_mkdir also
// 2 when the directory already exists.
#pragma once

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

#define CS_OK 0
#define CS_EXIST 2
#define CS_NG 6

#ifdef __cplusplus
extern "C" {
#endif

// Creates a directory (mode 0744 less the umask) with its missing parents.
int cs_mkdir(const char* path, LOGLIB_OBJ* loghdl);
// The same with the given mode (less the umask) for the directory and its parents.
int cs_mkdir_mode(const char* path, unsigned int mode, LOGLIB_OBJ* loghdl);

// Writes a number as decimal text into a buffer of `len` bytes, terminated.
int cs_itoasc(int src, int len, char* dest, LOGLIB_OBJ* loghdl);

// Removes a directory with everything below it, or a single file (a symbolic link is
// removed itself, never followed); 0 also when the path did not exist.
int cs_rmdir(const char* ppath, LOGLIB_OBJ* plog);

// Empties the directory at ppath (a top symbolic link is followed); level 0 keeps the
// directory itself, any other level removes it too. 0 also when the path did not exist,
// 6 when it is no directory (nothing deleted) or an entry could not be removed.
int cs_rmudir(const char* ppath, unsigned int level, LOGLIB_OBJ* plog);

// Reads the host name, cut at its first "." when `suffix` is 1; always terminated.
int cs_gethostname(char* host, int len, int suffix, LOGLIB_OBJ* loghdl);

#ifdef __cplusplus
}
#endif
