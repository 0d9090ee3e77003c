/* size_t and NULL inside the kernel, for the core and the shared control records. */
#ifndef MIRKERN_COMPAT_STDDEF_H
#define MIRKERN_COMPAT_STDDEF_H
#include <linux/stddef.h>
#include <linux/types.h>
#endif
