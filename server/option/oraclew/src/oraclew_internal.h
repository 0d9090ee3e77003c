// What the Oracle monitor's checks and its external commands share.
#pragma once

extern "C" {
// The listener flag: 1 when the last classified error was "no listener" or the tnsping
// check failed; the flag of the error key.
extern int gtnserror;
// Classifies the error of a failed client call (`where` names it in the trace); the
// Oracle error number.
int CheckOracleErr(int status, const char* where);
}

int CheckTnsping();
int DoCollect();
int DoMoxdlog();
