// The parts of libvirt's public interface the VM agent and monitor use: the library is
// loaded from a configured file and its functions fetched by name into pointers of these
// types, so its headers are not needed at build time.
#pragma once

namespace virt {

struct Connect;
struct Domain;
using ConnectPtr = Connect*;
using DomainPtr = Domain*;

struct DomainInfo {
    unsigned char state;
    unsigned long maxMem;
    unsigned long memory;
    unsigned short nrVirtCpu;
    unsigned long long cpuTime;
};

struct Error {  // leading fields only; read through libvirt's own pointer
    int code;
    int domain;
    char* message;
};

enum DomainState {
    NOSTATE = 0,
    RUNNING = 1,
    BLOCKED = 2,
    PAUSED = 3,
    SHUTDOWN = 4,
    SHUTOFF = 5,
    CRASHED = 6,
};

constexpr unsigned long MIGRATE_LIVE = 1;

using ConnectOpenFn = ConnectPtr (*)(const char* uri);
using LookupByNameFn = DomainPtr (*)(ConnectPtr, const char* name);
using LookupByUUIDStringFn = DomainPtr (*)(ConnectPtr, const char* uuid);
using DomainFn = int (*)(DomainPtr);
using ConnectCloseFn = int (*)(ConnectPtr);
using GetLastErrorFn = Error* (*)();
using GetInfoFn = int (*)(DomainPtr, DomainInfo*);
using MigrateFn = DomainPtr (*)(DomainPtr, ConnectPtr dconn, unsigned long flags, const char* dname,
                                const char* uri, unsigned long bandwidth);

}  // namespace virt
