/* The core's fixed-width types inside the kernel, which has no libc headers. */
#ifndef MIRKERN_COMPAT_STDINT_H
#define MIRKERN_COMPAT_STDINT_H
#include <linux/types.h>
#endif
