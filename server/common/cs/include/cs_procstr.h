// Small process and string utilities (static library moxcs). Each takes the caller's log
// handle as its last argument and traces through it; a null handle writes nothing.
#pragma once

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

#ifdef __cplusplus
extern "C" {
#endif

// Copies psrc into pdest (ndestlen bytes, always terminated) without the characters of
// ptoken; a run of length 0 (a leading or doubled token character) ends the copy.
void cs_rmtok(const char* psrc, const char* ptoken, char* pdest, int ndestlen, LOGLIB_OBJ* plog);

// The command name of a process as the process-status listing shows it, with its newline;
// 0, or 6 (ppnm empty) when there is no such process.
int cs_getprocnm(int npid, char* ppnm, int nlen, LOGLIB_OBJ* plog);

// Clear bits before the first set bit, from bit 31 down (direction 1) or bit 0 up (0);
// 0 for an invalid direction or a value of 0 or below.
int cs_getbitpos(int direction, int shiftexp, LOGLIB_OBJ* plog);

// The lowest process id whose command name is exactly ppnm, or 0.
int cs_getprocid(const char* ppnm, LOGLIB_OBJ* plog);

#ifdef __cplusplus
}
#endif
