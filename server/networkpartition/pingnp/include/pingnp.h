// libmoxpingnp: the network-partition plug-in of the type "pingnp". It pings groups of
// addresses through the ping engine and answers whether this server still reaches the
// outside network. The node manager fetches these entry points by name.
#pragma once

#include "mox_export.h"
#include "npplugin.h"

MOX_API void ResourceDllInitialize(NM_FUNC_TABLE* lpFunc);
MOX_API void ResourceDllTerminate(void);
MOX_API int ResourceInitialize(char* ResourceName);
MOX_API int ResourceTerminate(char* ResourceName);
MOX_API int ResourceControl(char* ResourceName, int CtrlID);
MOX_API int ResourceNPResolution(char* ResourceName, int ServerNum, NM_QUERY_SERVER* NodeMap,
                                 int NPReason, unsigned DownTickCount, unsigned WaitTime,
                                 unsigned CalcTime, unsigned Param1, unsigned Param2);
MOX_API int ResourceNPDieWriting(char* ResourceName, int ServerNum, NM_QUERY_SERVER* NodeMap,
                                 int param1, int Param2);
