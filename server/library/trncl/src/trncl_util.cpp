// Small helpers of the operations: free space where an archive goes, and log time stamps.
#include <libgen.h>
#include <sys/statfs.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "trncl_int.h"

int trncl_get_freespace(const char* ppath, unsigned int* ptotal, unsigned int* pfree) {
    *ptotal = 0;
    *pfree = 0;
    std::string copy = ppath != nullptr ? ppath : "";
    const char* dir = dirname(copy.data());
    struct statfs st;
    if (int rc = statfs(dir, &st); rc != 0) {
        TRNCLLOG(1, "statfs() failed. (ret=%d path=%s errno=%d)", rc, dir, errno);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    const unsigned long kib = static_cast<unsigned long>(st.f_bsize) / 1024;
    *ptotal = static_cast<unsigned int>(kib * st.f_blocks);
    *pfree = static_cast<unsigned int>(kib * st.f_bavail);
    TRNCLLOG(8, "bsize=%ld blocks=%lu bfree=%lu bavail=%lu files=%lu ffree=%lu",
             static_cast<long>(st.f_bsize), static_cast<unsigned long>(st.f_blocks),
             static_cast<unsigned long>(st.f_bfree), static_cast<unsigned long>(st.f_bavail),
             static_cast<unsigned long>(st.f_files), static_cast<unsigned long>(st.f_ffree));
    return 0;
}

void trncl_get_time(char* pdt, int nsize) {
    if (pdt == nullptr || nsize <= 0) return;
    std::memset(pdt, 0, static_cast<size_t>(nsize));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    if (localtime_r(&tv.tv_sec, &tmv) == nullptr) return;
    char base[32];
    if (std::strftime(base, sizeof base, "%Y/%m/%d %H:%M:%S", &tmv) == 0) return;
    std::snprintf(pdt, static_cast<size_t>(nsize), "%s.%03d", base,
                  static_cast<int>(tv.tv_usec / 1000));
}
