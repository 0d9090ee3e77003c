// The usage history below "perf/system": one directory per month named by the samples' own
// local times, one file per week-like part of the month. When the first sample of a month
// creates its directory, every other entry is packed into a zip archive and removed, and the
// oldest archives are pruned to 11. The archiver and the removal run with argument vectors,
// so no entry name can change what is run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_run.h"
#include "cs_text.h"
#include "rd.h"

namespace {

// The forecast file lives in the same directory as the month directories, so both selectors below
// have to leave it out of packing and pruning.
const char* const kForecast = "statistical_analyze_list.csv";

std::string history_dir() {
    return std::string(rd_com_info_p->install_path) + "/" + "perf/system";
}

// Any failure of stat counts as absent, not only a missing entry.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The entries of the history directory that `keep` selects, in byte order.
bool list(const char* dir, int (*keep)(const char*), std::vector<std::string>& out) {
    // The result starts empty even when the vector held names before; false means only that the
    // directory could not be opened.
    out.clear();
    DIR* d = ::opendir(dir);
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d))
        if (keep(e->d_name) != 0) out.emplace_back(e->d_name);
    ::closedir(d);
    // readdir promises no order. Month names such as 2024_02 and 2024_11 sort by age, which lets
    // the pruning take the front entry as the oldest.
    std::sort(out.begin(), out.end());
    return true;
}

// The first argument is the full path of the program. It is copied to spec.path before the vector
// is moved, and the child then sees only the base name as its argument 0.
cs::ChildResult run_in(const char* dir, std::vector<std::string> argv) {
    cs::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = std::move(argv);
    spec.argv[0] = std::string(cs::program_name(spec.path));
    spec.cwd = dir;
    // A month of history packs in well under this; a hung archiver must not stop the cycle.
    return cs::run_piped(spec, std::chrono::minutes(10)).result;
}

}  // namespace

// Accepts plain files as well as directories. The two texts are looked for anywhere in the name,
// so "a.zip.old" is left out too.
int rddata_selects_dir(const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
    if (std::strstr(name, ".zip") != nullptr || std::strstr(name, kForecast) != nullptr) return 0;
    return 1;
}

// The counterpart for pruning: a name is taken when it contains ".zip" and not the forecast file's
// name.
int rddata_selects_zip(const char* name) {
    return std::strstr(name, ".zip") != nullptr && std::strstr(name, kForecast) == nullptr ? 1 : 0;
}

// A sample of March 2024 with first 1 and last 7 gives
// "resource_diagnosis_list.2024_0301-0307.csv". The month comes from the sample, not from the
// clock.
void rddata_create_file_name(char* out, size_t size, const RDCOMU_RECV_DATA* recv, int first,
                             int last) {
    const int month = recv->datetime.tm_mon + 1;
    std::snprintf(out, size, "resource_diagnosis_list.%d_%02d%02d-%02d%02d.csv",
                  recv->datetime.tm_year + 1900, month, first, month, last);
}

// The umask narrows the mode. An existing path also gives 1, so callers test for it first, and
// missing parent directories are not created.
int rddata_create_dir(const char* path) {
    return ::mkdir(path, 0777) == 0 ? 0 : 1;
}

// Days 1 to 28 fall into four parts of seven days: day 16 gives (16 - 1) / 7 * 7 + 1 = 15 as first
// and 21 as last. Later days share a part that begins at 29. On failure the result is 1 and last
// is not set.
int rddata_month_part(const struct tm& sample, int* first, int* last) {
    const int day = sample.tm_mday;
    if (day <= 28) {
        *first = (day - 1) / 7 * 7 + 1;
        *last = *first + 6;
        return 0;
    }
    *first = 29;
    struct tm next {};
    // December, month 11, rolls over to month 0 of the following year.
    next.tm_year = sample.tm_year + (sample.tm_mon == 11 ? 1 : 0);
    next.tm_mon = (sample.tm_mon + 1) % 12;
    next.tm_mday = 1;
    next.tm_isdst = 0;
    const time_t start = mktime(&next);
    if (start == -1) {
        RD_ERROR("time_t convert failure. rddata_get_resource_data abend. ");
        return 1;
    }
    const time_t end = start - 1;
    struct tm at {};
    if (localtime_r(&end, &at) == nullptr) {
        RD_ERROR("tm convert failure. rddata_get_resource_data abend.");
        return 1;
    }
    *last = at.tm_mday;
    return 0;
}

// Packs each selected entry except newdir into an archive of its own, so 2024_02 becomes
// 2024_02.zip beside it. An unreadable or empty directory counts as nothing to do. The first
// failure ends the pass and leaves the remaining entries as they are.
int rddata_search_comp_dir(const char* histdir, const char* newdir, RD_COM_INFO*) {
    std::vector<std::string> names;
    if (!list(histdir, rddata_selects_dir, names) || names.empty()) return 0;
    for (const std::string& name : names) {
        if (name == newdir) continue;
        // "./" keeps a name that begins with "-" from being read as an option.
        const std::string entry = "./" + name;
        const std::string archive = entry + ".zip";
        // The entry is removed only after the archiver has succeeded; otherwise its data would be
        // lost.
        if (!run_in(histdir, {"/usr/bin/zip", "-r", "-q", archive, entry}).ok()) return 1;
        // If the removal could not even be started, the entry is still whole, so the new archive
        // is deleted and the entry stays the single copy.
        const cs::ChildResult removed = run_in(histdir, {"/bin/rm", "-rf", "--", entry});
        if (removed.end == cs::ChildEnd::not_started) {
            ::unlink((std::string(histdir) + "/" + name + ".zip").c_str());
            return 1;
        }
    }
    return 0;
}

int rddata_search_delete_dir(const char* histdir, RD_COM_INFO*) {
    std::vector<std::string> names;
    if (!list(histdir, rddata_selects_zip, names)) return 0;
    // The directory is read again after each removal, so the count follows what is really on disk.
    // With 13 archives the two with the lowest names go and 11 stay.
    while (names.size() >= 12) {
        if (::unlink((std::string(histdir) + "/" + names.front()).c_str()) != 0) return 1;
        if (!list(histdir, rddata_selects_zip, names)) return 1;
    }
    return 0;
}

// Appends one sample to the file of its part of the month, creating the directories and the file
// on the way. Each failure is logged and returns 1, and the steps after it are not run.
int rddata_write_history(const RDCOMU_RECV_DATA& sample) {
    // The format needs 19 characters and the terminator, which fills the buffer exactly; a longer
    // result makes strftime return 0.
    char when[20] = {};
    if (std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &sample.datetime) == 0) {
        RD_ERROR("Date format create failure. rddata_get_resource_data abend. ret_code = %d", 1);
        return 1;
    }
    const unsigned long long total = sample.sys_mem_total;
    // A free figure above the total gives 0 used instead of a subtraction below zero. With 1000 in
    // total and 400 free, 600 is written.
    const unsigned long long used = sample.sys_mem_total >= sample.sys_mem_free
                                        ? sample.sys_mem_total - sample.sys_mem_free
                                        : 0;
    char line[256];
    std::snprintf(line, sizeof line, "%s,%6.2f,%llu,%llu\n", when, sample.sys_cpu_util, used,
                  total);

    const std::string hist = history_dir();
    if (!exists(hist) && rddata_create_dir(hist.c_str()) != 0) {
        RD_ERROR("system directory create failure. rddata_get_resource_data abend. ret_code = %d",
                 1);
        return 1;
    }
    const int month = sample.datetime.tm_mon + 1;
    char name[32];
    // The leading zero keeps the names in time order: 2024_09 sorts before 2024_10, while 2024_9
    // would not.
    if (month <= 9)
        std::snprintf(name, sizeof name, "%d_0%d", sample.datetime.tm_year + 1900, month);
    else
        std::snprintf(name, sizeof name, "%d_%d", sample.datetime.tm_year + 1900, month);
    const std::string monthdir = hist + "/" + name;
    // Packing and pruning run only for the sample that creates the directory, so the other samples
    // of the month skip that cost. The new directory's name is passed on so that it is not packed
    // itself.
    if (!exists(monthdir)) {
        if (rddata_create_dir(monthdir.c_str()) != 0) {
            RD_ERROR("Directory create failure. rddata_get_resource_data abend. ret_code = %d", 1);
            return 1;
        }
        if (const int ret = rddata_search_comp_dir(hist.c_str(), name, rd_com_info_p); ret != 0) {
            RD_ERROR(
                "rddata_search_comp_dir failure. rddata_get_resource_data abend. ret_code = %d",
                ret);
            return 1;
        }
        if (rddata_search_delete_dir(hist.c_str(), rd_com_info_p) != 0) {
            RD_ERROR("rddata_search_delete_dir failure. rddata_get_resource_data abend.");
            return 1;
        }
    }
    int first = 0;
    int last = 0;
    if (rddata_month_part(sample.datetime, &first, &last) != 0) return 1;
    char file[96];
    rddata_create_file_name(file, sizeof file, &sample, first, last);
    const std::string path = monthdir + "/" + file;
    FILE* f = nullptr;
    // The column line is written once, when the file is created; later samples are appended below
    // it, also after a restart of the daemon.
    if (!exists(path)) {
        f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            RD_ERROR("File create failure. rddata_get_resource_data abend.errno = %d", errno);
            return 1;
        }
        if (std::fputs("DateTime,CPU_Utilization(%),Memory_CurrentSize(KB), Memory_TotalSize(KB)\n",
                       f) < 0) {
            std::fclose(f);
            RD_ERROR("CSV column file write failure. rddata_get_resource_data abend. ret_code = %d",
                     1);
            return 1;
        }
    } else {
        f = std::fopen(path.c_str(), "a");
        if (f == nullptr) {
            RD_ERROR("File open failure. rddata_get_resource_data abend.errno = %d", errno);
            return 1;
        }
    }
    if (std::fputs(line, f) < 0) {
        std::fclose(f);
        RD_ERROR("Resource data file write failure. rddata_get_resource_data abend. ret_code = %d",
                 1);
        return 1;
    }
    std::fclose(f);
    return 0;
}
