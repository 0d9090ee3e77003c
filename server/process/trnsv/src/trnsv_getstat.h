// Status plug-ins of the transaction server (entries of its plug-in table) and the state
// they share with the dispatcher.
#pragma once

#include "moxlog.h"

// Dispatcher state: the server's log handle and install path.
LOGLIB_OBJ* trngetloghdl();
const char* trngetinspath();

int moxgetsvcstat(void* idata, int isize, void** odata, int* osize);
int moxgetgrpstat(void* idata, int isize, void** odata, int* osize);
int moxgetrscstat(void* idata, int isize, void** odata, int* osize);
int moxgetmonstat(void* idata, int isize, void** odata, int* osize);
void trngetsvcstat_conv_byteorder(int div, void* data, int size);
void trngetgrpstat_conv_byteorder(int div, void* data, int size);
void trngetrscstat_conv_byteorder(int div, void* data, int size);
void trngetmonstat_conv_byteorder(int div, void* data, int size);
int trngetsvcstat_getpid(const char* inspath, const char* path);
