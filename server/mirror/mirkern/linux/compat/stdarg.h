/* va_list inside the kernel. */
#ifndef MIRKERN_COMPAT_STDARG_H
#define MIRKERN_COMPAT_STDARG_H
#include <linux/stdarg.h>
#endif
