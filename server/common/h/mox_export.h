// Symbols a shared library exports; everything else stays hidden.
#pragma once

#define MOX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define MOX_EXTERN_C extern "C"
#else
#define MOX_EXTERN_C
#endif

#define MOX_API MOX_EXTERN_C MOX_EXPORT
