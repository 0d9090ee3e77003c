// Node-manager and resource-management segment calls of the IPC library. Until their
// module is part of the library they are bound weakly: a missing one reads as success
// (there is no such segment to create, remove or stamp yet).
#pragma once

extern "C" {
int shmnm_create(void) __attribute__((weak));
int shmnm_delete(void) __attribute__((weak));
int shmnm_attach(void) __attribute__((weak));
int shmnm_detach(void) __attribute__((weak));
int shmrm_create(void) __attribute__((weak));
int shmrm_delete(void) __attribute__((weak));
int shmrm_attach(void) __attribute__((weak));
int shmrm_detach(void) __attribute__((weak));
int shmnm_sethealthcheck(const char* type, int stamp) __attribute__((weak));
}

// Calls the function when the library has it, else reads as success.
template <typename F, typename... Args>
int pm_weak_call(F* function, Args... args) {
    return function != nullptr ? function(args...) : 0;
}
