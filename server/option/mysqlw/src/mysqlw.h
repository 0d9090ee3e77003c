// mox_mysqlw's entry and its error classifier (the client error number of the check's
// handle).
#pragma once

extern "C" int CheckMysqlErr(void);
int mysqlw_main(int argc, char** argv);
