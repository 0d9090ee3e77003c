// Compiled for i386 only, never linked: the interface's records keep the sizes and offsets
// a 32-bit clusterware lays out (the static_asserts of skgxn.h pick that set there).
#include "skgxn.h"

static_assert(sizeof(void*) == 4, "built for i386");
static_assert(sizeof(skgxnghdl) == 228 && sizeof(skgxncx) == 104 && sizeof(skgxnshdl) == 28,
              "the sizes skgxnqtsz answers a 32-bit clusterware");
