// xmllib_times past the range that times() reports as an error: the system call is
// replaced here, which the library picks up like any program-defined symbol of libc.
#include <gtest/gtest.h>
#include <sys/times.h>

#include <cerrno>

#include "moxxml.h"

namespace {
int g_fake_errno = 0;  // non-zero: times() fails with it
}

extern "C" __attribute__((visibility("default"))) clock_t times(struct tms*) {
    if (g_fake_errno) {
        errno = g_fake_errno;
        return clock_t(-1);
    }
    return clock_t(123456);
}

TEST(XmlLibTimes, WrappedCounterComesBackNegated) {
    EXPECT_EQ(xmllib_times(nullptr), clock_t(123456));
    g_fake_errno = 5;
    EXPECT_EQ(xmllib_times(nullptr), clock_t(-5));
    EXPECT_EQ(xmllib_times(nullptr), clock_t(-5));
    g_fake_errno = 1;  // the corrected value would still read as -1
    EXPECT_EQ(xmllib_times(nullptr), clock_t(0));
    g_fake_errno = 0;
    EXPECT_EQ(xmllib_times(nullptr), clock_t(123456));
}
