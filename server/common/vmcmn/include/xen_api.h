// The parts of the XenServer SDK's interface the VM agent and monitor use. The SDK is
// loaded from a configured file and its functions fetched by name into pointers of these
// types; the driver supplies its HTTP transport (the call function), which the SDK hands
// every XML-RPC request to, and through which the answer comes back piece by piece.
#pragma once

#include <cstddef>

namespace xen {

// Hands a received piece of the answer to the SDK; 0 when it takes the piece.
using ResultFn = int (*)(const void* data, size_t len, void* result_handle);
// Posts one request; 0 when the answer was received whole.
using CallFn = int (*)(const void* data, size_t len, void* user_handle, void* result_handle,
                       ResultFn result_func);

struct Session {
    CallFn call_func;
    void* handle;
    // The last failure: the first text is its code; the list is empty after a success.
    const char** error_description;
    int error_description_count;
    bool ok;
};

struct VmObj;
struct HostObj;
using Vm = VmObj*;
using Host = HostObj*;

struct VmSet {
    size_t size;
    Vm* contents;
};
struct HostSet {
    size_t size;
    Host* contents;
};

struct StringPair {
    char* key;
    char* val;
};
struct StringStringMap {
    size_t size;
    StringPair* contents;
};

enum PowerState {
    HALTED = 0,
    PAUSED = 1,
    RUNNING = 2,
    SUSPENDED = 3,
    UNDEFINED = 4,
};

struct VmRecord {
    Vm handle;
    char* uuid;
    char* name_label;
    int power_state;
    Host resident_on;
};

// The API version a login asks for: 6 is 1.6, 7 is 1.7.
constexpr int API_VERSION_1_6 = 6;
constexpr int API_VERSION_1_7 = 7;

using InitFn = void (*)();
using FiniFn = void (*)();
using LoginFn = Session* (*)(CallFn call, void* handle, const char* uname, const char* pwd,
                             int version);
using LogoutFn = bool (*)(Session*);
using ClearErrorFn = void (*)(Session*);
using VmRecordAllocFn = VmRecord* (*)();
using HostSetAllocFn = HostSet* (*)(size_t size);
using VmGetRecordFn = bool (*)(Session*, VmRecord** result, Vm vm);
using VmGetByUuidFn = bool (*)(Session*, Vm* result, const char* uuid);
using VmGetByNameLabelFn = bool (*)(Session*, VmSet** result, const char* label);
using HostGetByNameLabelFn = bool (*)(Session*, HostSet** result, const char* label);
using VmGetOtherConfigFn = bool (*)(Session*, StringStringMap** result, Vm vm);
using VmGetResidentOnFn = bool (*)(Session*, Host* result, Vm vm);
using HostGetNameLabelFn = bool (*)(Session*, char** result, Host host);
using VmStartOnFn = bool (*)(Session*, Vm vm, Host host, bool start_paused, bool force);
using VmFn = bool (*)(Session*, Vm vm);
using VmPoolMigrateFn = bool (*)(Session*, Vm vm, Host host, StringStringMap* options);
using HostEnableFn = bool (*)(Session*, Host host);
using VmFreeFn = void (*)(Vm);
using HostFreeFn = void (*)(Host);
using VmSetFreeFn = void (*)(VmSet*);
using HostSetFreeFn = void (*)(HostSet*);
using MapFreeFn = void (*)(StringStringMap*);
using VmRecordFreeFn = void (*)(VmRecord*);

}  // namespace xen
