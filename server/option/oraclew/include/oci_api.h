// The part of the Oracle Call Interface that the Oracle monitor calls: the opaque handle
// types, the documented constants it passes by name and the thirteen entry points, as
// pointer types for the table the monitor resolves from the client library by path.
// The test stand-in of the client library implements the same declarations.
#pragma once

#include <cstddef>
#include <cstdint>

using sword = int;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using ub2 = std::uint16_t;
using OraText = unsigned char;

struct OCIEnv;
struct OCIError;
struct OCISvcCtx;
struct OCIServer;
struct OCISession;
struct OCIStmt;
struct OCIDefine;
struct OCIBind;
struct OCISnapshot;

namespace oci {

inline constexpr sword kSuccess = 0;
inline constexpr sword kSuccessWithInfo = 1;
inline constexpr sword kNeedData = 99;
inline constexpr sword kNoData = 100;
inline constexpr sword kError = -1;
inline constexpr sword kInvalidHandle = -2;
inline constexpr sword kStillExecuting = -3123;
inline constexpr sword kContinue = -24200;

inline constexpr ub4 kDefault = 0;
inline constexpr ub4 kHtypeEnv = 1;
inline constexpr ub4 kHtypeError = 2;
inline constexpr ub4 kHtypeSvcctx = 3;
inline constexpr ub4 kHtypeStmt = 4;
inline constexpr ub4 kHtypeBind = 5;
inline constexpr ub4 kHtypeDefine = 6;
inline constexpr ub4 kHtypeServer = 8;
inline constexpr ub4 kHtypeSession = 9;

inline constexpr ub4 kAttrServer = 6;
inline constexpr ub4 kAttrSession = 7;
inline constexpr ub4 kAttrUsername = 22;
inline constexpr ub4 kAttrPassword = 23;

inline constexpr ub4 kCredRdbms = 1;
inline constexpr ub4 kSysdba = 0x2;
inline constexpr ub4 kNtvSyntax = 1;
inline constexpr ub4 kCommitOnSuccess = 0x20;

inline constexpr ub2 kSqltChr = 1;
inline constexpr ub2 kSqltInt = 3;

}  // namespace oci

using OCIMalloc = void* (*)(void*, std::size_t);
using OCIRealloc = void* (*)(void*, void*, std::size_t);
using OCIFree = void (*)(void*, void*);

extern "C" {
using OCIEnvCreateFn = sword (*)(OCIEnv**, ub4, void*, OCIMalloc, OCIRealloc, OCIFree, std::size_t,
                                 void**);
using OCIHandleAllocFn = sword (*)(const void*, void**, ub4, std::size_t, void**);
using OCIHandleFreeFn = sword (*)(void*, ub4);
using OCIStmtPrepareFn = sword (*)(OCIStmt*, OCIError*, const OraText*, ub4, ub4, ub4);
using OCIDefineByPosFn = sword (*)(OCIStmt*, OCIDefine**, OCIError*, ub4, void*, sb4, ub2, void*,
                                   ub2*, ub2*, ub4);
using OCIBindByPosFn = sword (*)(OCIStmt*, OCIBind**, OCIError*, ub4, void*, sb4, ub2, void*, ub2*,
                                 ub2*, ub4, ub4*, ub4);
using OCIStmtExecuteFn = sword (*)(OCISvcCtx*, OCIStmt*, OCIError*, ub4, ub4, const OCISnapshot*,
                                   OCISnapshot*, ub4);
using OCIServerAttachFn = sword (*)(OCIServer*, OCIError*, const OraText*, sb4, ub4);
using OCIServerDetachFn = sword (*)(OCIServer*, OCIError*, ub4);
using OCIAttrSetFn = sword (*)(void*, ub4, void*, ub4, ub4, OCIError*);
using OCISessionBeginFn = sword (*)(OCISvcCtx*, OCIError*, OCISession*, ub4, ub4);
using OCISessionEndFn = sword (*)(OCISvcCtx*, OCIError*, OCISession*, ub4);
using OCIErrorGetFn = sword (*)(void*, ub4, OraText*, sb4*, OraText*, ub4, ub4);
}
