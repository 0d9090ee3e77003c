// The watch list of disk capacity: its entries from the "sraw" monitor's settings, the mount
// state of each from the mount tables, and the sampling threads' stack size.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cs_enum.h"
#include "moxxml.h"
#include "sra_event_ids.h"
#include "srm.h"
#include "srm_diskcap.h"

// Never destroyed: a sampling thread left behind in a hung query may read the table's
// name after the plug-in's end, while the process exits.
std::string& srm_fstab_path = *new std::string("/etc/fstab");
// The daemon's thread reads this table through srm_check_fstab and the sampling threads through
// srm_mount_check, both without a lock, so the name must not change while a sampling thread runs.
std::string& srm_mtab_path = *new std::string("/etc/mtab");

namespace {

// The longest run of passes a threshold may ask for. With the fallback pass interval of 300 s it
// equals 8640 * 300 = 2592000 s, or 30 days.
constexpr uint32_t cycles_max = 8640;

// Leaves out untouched when the setting can't be read, and hands the library's code back so that
// the caller can choose its own default. The buffer holds 1024 characters and the terminator.
int getval_text(const std::string& path, std::string& out) {
    char buf[1025] = "";
    int size = sizeof buf;
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size);
    if (rc != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getval(%s) failed(%d).", path.c_str(), rc);
        return rc;
    }
    out = buf;
    return 0;
}

// The integer counterpart of getval_text. out changes only on success, so a caller that sets it
// beforehand keeps that value when the setting is absent.
int getval_int(const std::string& path, int32_t& out) {
    int32_t v = 0;
    int size = sizeof v;
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
    if (rc != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getval(%s) failed(%d).", path.c_str(), rc);
        return rc;
    }
    out = v;
    return 0;
}

// Keeps 0 and every value up to the maximum; lowers a larger one with its report.
uint32_t check_max(uint32_t v, uint32_t max, const char* label, const std::string& mp, int type) {
    // A rate of 100 against a maximum of 100 passes unchanged, while 101 comes back as 100 with a
    // log line and an event that name the mount point and the check type.
    if (v <= max) return v;
    lcom_putlog(SRM_ERROR,
                "%s was larger than maximum value, it changed to maximum value(%lu) (%s, "
                "CHECK_TYPE=%d).\n",
                label, static_cast<unsigned long>(max), mp.c_str(), type);
    char text[1200];
    std::snprintf(text, sizeof text, "value(%lu) (%s, CHECK_TYPE=%d)",
                  static_cast<unsigned long>(max), mp.c_str(), type);
    srm_event(sra_ev::disk_value_large.id, label, text);
    return max;
}

// Only reports that a setting could not be read and which default replaces it. The caller has to
// return that default itself.
void unread_default(const char* label, int def, const std::string& mp, int type) {
    char text[1200];
    std::snprintf(text, sizeof text, "value(%d) (%s, CHECK_TYPE=%d)", def, mp.c_str(), type);
    srm_event(sra_ev::disk_value_unread.id, label, text);
}

// A percentage 1 to 100 of the usage check.
uint32_t read_rate(const std::string& base, const char* key, const char* label, uint32_t def,
                   const std::string& mp) {
    // The value is read signed but compared unsigned, so a negative one such as -5 turns into a
    // very large number and check_max lowers it to 100. A 0 passes through as it is.
    int32_t v = 0;
    if (getval_int(base + key, v) != 0) {
        unread_default(label, static_cast<int>(def), mp, 1);
        return def;
    }
    return check_max(static_cast<uint32_t>(v), 100, label, mp, 1);
}

// A size in MiB of the free-space check: a whole unsigned decimal number.
uint32_t read_size(const std::string& base, const char* key, const char* label, uint32_t def,
                   const std::string& mp) {
    // Read as text rather than as an integer setting, because the range goes up to UINT32_MAX,
    // which the signed 32 bits of getval_int can't hold.
    std::string text;
    if (getval_text(base + key, text) != 0) {
        unread_default(label, static_cast<int>(def), mp, 2);
        return def;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is not a digit, so "12a" leaves p before the
    // end and counts as invalid. "-1" and an empty text fail as well, since an unsigned parse
    // takes no sign. These cases get the default with a trace line only, without the event of an
    // unread setting.
    const bool whole = !text.empty() && p == text.data() + text.size();
    if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        lcom_putlog(SRM_TRACE,
                    "%s had an invalid value, so it was changed to the default value(%d) (%s, "
                    "CHECK_TYPE=%d).",
                    label, static_cast<int>(def), mp.c_str(), 2);
        return def;
    }
    // A number too large for 64 bits still consumes all its digits but leaves v at 0, so the error
    // code has to be tested as well as v. Both cases saturate: 5000000000 becomes 4294967295.
    if (ec == std::errc::result_out_of_range || v > UINT32_MAX) v = UINT32_MAX;
    return static_cast<uint32_t>(v);
}

int32_t read_cycles(const std::string& base, const char* key, const char* label,
                    const std::string& mp, int type) {
    // The default is already a number of passes and is returned without conversion. The setting
    // itself is in seconds and goes through srm_diskcap_time2cycles first, so the maximum is
    // applied to passes and not to seconds.
    constexpr int32_t def = 288;
    int32_t v = 0;
    if (getval_int(base + key, v) != 0) {
        unread_default(label, def, mp, type);
        return def;
    }
    const uint32_t cycles = srm_diskcap_time2cycles(static_cast<uint32_t>(v));
    return static_cast<int32_t>(check_max(cycles, cycles_max, label, mp, type));
}

// Reads the mount point's entry in each table; false when a table could not be read.
bool mount_state(diskcapacity_analyze_conf_t& e) {
    // Works on a scratch list of one entry, so that e keeps its old state if either table can't be
    // read.
    diskcap_watch_list one;
    one.push_back(std::make_unique<diskcapacity_analyze_conf_t>());
    one[0]->mount_point = e.mount_point;
    // srm_check_fstab clears the state at its start, so the second call replaces what the first
    // one found and the result is the state in the mtab. The fstab still has to be readable, or
    // the entry is refused.
    if (srm_check_fstab(0, one) != 0 || srm_check_fstab(1, one) != 0) return false;
    e.valid_flag = one[0]->valid_flag.load();
    e.mnt_type = one[0]->mnt_type;
    e.devname = one[0]->devname;
    return true;
}

}  // namespace

uint32_t srm_diskcap_time2cycles(uint32_t seconds) {
    // An interval of 0 would divide by zero below, so 300 s stands in until a positive one is set.
    const uint32_t cycle =
        srm_diskcapacity_monitor_interval > 0 ? srm_diskcapacity_monitor_interval : 300;
    // Rounds up, so a threshold never covers less time than was asked for. With a cycle of 300,
    // 300 s give 599 / 300 = 1 and 301 s give 600 / 300 = 2. For 0 s the quotient is 299 / 300 =
    // 0, which the next line raises to 1.
    const uint32_t n = (cycle + seconds - 1) / cycle;
    return n == 0 ? 1 : n;
}

// Builds a complete new watch list and publishes it only at the end. Returns -1 when the settings
// can't be enumerated, with both outputs untouched, -128 when the analysis data can't be set up,
// and otherwise 0. tsize receives the number of entries in the settings; tnum receives the size of
// the list in force, which is smaller when entries were skipped.
int srm_diskcap_read_builder_xmlfile(int* tsize, int* tnum, const char* monname) {
    const std::string root = std::string("/root/monitor/sraw@") + monname + "/parameters/diskcap";
    int size = 0;
    // The first call passes no buffer and only asks for the size. The names read afterwards are
    // dropped, because the entries are addressed by their index and just the total size is needed.
    int rc = xmllib_enum_value(root.c_str(), nullptr, &size);
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE) {
        std::vector<char> names;
        rc = cs::read_enumeration(root.c_str(), &names, &size);
    }
    if (rc != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval(%s) failed(%d).", root.c_str(), rc);
        return -1;
    }
    // size counts bytes of fixed-length names, so dividing it by the length of one name gives the
    // number of entries.
    const int n = size / MOXXML_ENUM_ENTRY_LEN;
    if (tsize) *tsize = n;
    auto list = std::make_shared<diskcap_watch_list>();
    for (int i = 0; i < n; ++i) {
        // Each entry has its own node, numbered from 0 and joined to the root with "@". The keys
        // read below are appended directly, which is why base ends in a slash.
        const std::string base = root + "@" + std::to_string(i) + "/";
        std::string mp;
        if (getval_text(base + "mountpoint", mp) != 0) {
            lcom_putlog(SRM_ERROR, "MOUNT_POINT was illegal value (%s).\n", "null");
            srm_event(sra_ev::mount_point_invalid.id, "null");
            continue;
        }
        lcom_putlog(SRM_TRACE, "mount point value:%s", mp.c_str());
        auto e = std::make_unique<diskcapacity_analyze_conf_t>();
        e->mount_point = mp;
        // A table that can't be read drops this entry. srm_check_fstab has already reported the
        // reason, so nothing is logged here.
        if (!mount_state(*e)) continue;
        // Reported, but the entry stays in the list: srmonitor_disk_monitor reads the mtab again
        // before its passes, so a file system mounted later is sampled without new settings. The
        // value 2 of an nfs mount takes this branch too.
        if (e->valid_flag != 1) {
            lcom_putlog(SRM_ERROR, "MOUNT_POINT was not mounted (%s).\n", mp.c_str());
            srm_event(sra_ev::not_mounted.id, mp.c_str());
        }
        if (mp.size() >= 1025) {
            lcom_putlog(SRM_ERROR, "MOUNT_POINT was too long (%s).\n", mp.c_str());
            srm_event(sra_ev::mount_point_long.id, mp.c_str());
            continue;
        }
        int32_t on = 0;
        // The check is on only when the setting can be read and is exactly 1. Bit 1 of check_type
        // marks the usage check and bit 2 the free-space check, so an entry with both has 3, and
        // one with neither stays in the list with 0.
        if (getval_int(base + "docheck_rate", on) == 0 && on == 1) {
            e->check_type |= 1;
            e->used.warning = read_rate(base, "warning_rate", "WARNING_LEVEL ", 90, mp);
            e->used.notice = read_rate(base, "notice_rate", "NOTICE_LEVEL", 80, mp);
            e->used.threshold_cnt = read_cycles(base, "rate_time", "NOTICE_LEVEL_CHECK_NUM", mp, 1);
            // Usage grows towards trouble, so the warning level must not lie below the notice
            // level: warning 70 with notice 80 becomes 80. A warning of 0 is exempt and stays 0.
            if (e->used.warning < e->used.notice && e->used.warning != 0) {
                e->used.warning = e->used.notice;
                lcom_putlog(SRM_ERROR,
                            "WARNING_LEVEL was smaller than NOTICE_LEVEL, it changed to "
                            "NOTICE_LEVEL value(%ld) (%s, CHECK_TYPE=%d).\n",
                            static_cast<long>(e->used.notice), mp.c_str(), e->check_type);
                char text[1200];
                std::snprintf(text, sizeof text, "value(%ld) (%s, CHECK_TYPE=%d)",
                              static_cast<long>(e->used.notice), mp.c_str(), e->check_type);
                srm_event(sra_ev::warning_rate_small.id, text);
            }
        }
        on = 0;
        if (getval_int(base + "docheck_size", on) == 0 && on == 1) {
            e->check_type |= 2;
            e->free.warning = read_size(base, "warning_size", "WARNING_LEVEL ", 500, mp);
            e->free.notice = read_size(base, "notice_size", "NOTICE_LEVEL", 1000, mp);
            e->free.threshold_cnt = read_cycles(base, "size_time", "NOTICE_LEVEL_CHECK_NUM", mp, 2);
            // Free space shrinks towards trouble, so the order is the reverse of the usage check:
            // warning 1500 with notice 1000 becomes 1000. Here it is a notice level of 0 that
            // leaves the pair alone, otherwise it would pull the warning down to 0.
            if (e->free.notice < e->free.warning && e->free.notice != 0) {
                e->free.warning = e->free.notice;
                lcom_putlog(SRM_ERROR,
                            "WARNING_LEVEL was larger than NOTICE_LEVEL, it changed to "
                            "NOTICE_LEVEL value(%ld) (%s, CHECK_TYPE=%d).\n",
                            static_cast<long>(e->free.notice), mp.c_str(), e->check_type);
                char text[1200];
                std::snprintf(text, sizeof text, "value(%ld) (%s, CHECK_TYPE=%d)",
                              static_cast<long>(e->free.notice), mp.c_str(), e->check_type);
                srm_event(sra_ev::warning_size_large.id, text);
            }
        }
        list->push_back(std::move(e));
    }
    // An empty result does not replace the list in force; the earlier list and its count remain.
    // Otherwise the pointer is exchanged rather than the old list being changed, because a
    // sampling thread may still hold the old one.
    if (!list->empty()) {
        diskcapacity_analyze_conf_top = list;
        diskcapacity_analyze_conf_cnt = static_cast<int32_t>(list->size());
    }
    if (tnum) *tnum = diskcapacity_analyze_conf_cnt;
    // Runs even when the old list was kept. It follows the exchange so that the analysis data is
    // set up with the new list in place.
    return srmonitor_diskcap_ana_datainit() == -1 ? -128 : 0;
}

// Refreshes the mount state of a whole list from one table, the mtab when mtab is not 0 and the
// fstab otherwise. The file is opened before anything is cleared, so a failure returns -1 and
// leaves the list as it was.
int srm_check_fstab(int mtab, diskcap_watch_list& list) {
    const std::string& path = mtab ? srm_mtab_path : srm_fstab_path;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        if (errno == ENOENT) {
            lcom_putlog(SRM_ERROR, "%s not found", path.c_str());
            srm_event(sra_ev::mount_table_missing.id, path.c_str());
        } else {
            lcom_putlog(SRM_ERROR, "Opening a file failed. file name =%s.", path.c_str());
            srm_event(sra_ev::mount_table_failed.id, path.c_str());
        }
        return -1;
    }
    for (auto& e : list) {
        e->valid_flag = 0;
        // A status of 1 means that a thread is still inside a query of this entry. It has to
        // survive the refresh, or the next pass would query a hung mount again and lose another
        // thread. A finished entry (2) goes back to 0 and so becomes due again.
        if (e->status != 1) e->status = 0;
        e->mnt_type.clear();
        e->devname.clear();
    }
    char buf[8192];
    while (std::fgets(buf, sizeof buf, fp)) {
        // The fields of a mount-table line: device, directory, type.
        std::string_view line(buf);
        std::string_view f[3];
        size_t i = 0;
        for (auto& field : f) {
            i = line.find_first_not_of(" \t\n", i);
            if (i == std::string_view::npos) break;
            // find_first_of gives npos when the field runs to the end of the line, and min turns
            // that into the line's length.
            const size_t end = std::min(line.find_first_of(" \t\n", i), line.size());
            field = line.substr(i, end - i);
            i = end;
        }
        // A missing third field means an incomplete or blank line. Testing it first also
        // guarantees that the first field has a character to compare with the comment sign.
        if (f[2].empty() || f[0][0] == '#') continue;
        for (auto& e : list) {
            // The first matching line wins, since a set flag skips the entry from then on. The
            // names must match exactly: "/data/" in the settings does not match "/data" in the
            // table.
            if (e->valid_flag != 0 || e->mount_point != f[1]) continue;
            e->mnt_type = std::string(f[2].substr(0, 64));
            e->devname = std::string(f[0].substr(0, 1024));
            // 1 marks a mount that the sampling thread may query. The type "nfs" gets 2 and is
            // left out of the queries. The comparison is exact, so "nfs4" gets 1.
            e->valid_flag = f[2] == "nfs" ? 2 : 1;
        }
    }
    std::fclose(fp);
    return 0;
}

// Returns 0 when the mount point is in the mtab now and -1 when it is not or the table can't be
// read. It runs on the sampling thread, so it keeps everything in locals and touches no watch-list
// entry.
int srm_mount_check(const char* mount_point, size_t n) {
    if (!mount_point) {
        lcom_putlog(SRM_ERROR, "mountpoint is null");
        return -1;
    }
    FILE* fp = std::fopen(srm_mtab_path.c_str(), "r");
    if (!fp) {
        const int err = errno;
        if (err == ENOENT) {
            lcom_putlog(SRM_ERROR, "%s not found(%d)", srm_mtab_path.c_str(), err);
            srm_event(sra_ev::mount_table_missing.id, srm_mtab_path.c_str());
        } else {
            lcom_putlog(SRM_ERROR, "Opening a file failed. file name =%s.", srm_mtab_path.c_str());
            srm_event(sra_ev::mount_table_failed.id, srm_mtab_path.c_str());
        }
        return -1;
    }
    // Both names are cut to n characters before the comparison, so two names that differ only
    // after that length count as equal.
    const std::string_view want = std::string_view(mount_point).substr(0, n);
    int result = -1;
    char buf[8192];
    while (result != 0 && std::fgets(buf, sizeof buf, fp)) {
        std::string_view line(buf);
        size_t i = line.find_first_not_of(" \t\n");
        if (i == std::string_view::npos) continue;
        i = line.find_first_of(" \t\n", i);
        if (i == std::string_view::npos) continue;
        i = line.find_first_not_of(" \t\n", i);
        if (i == std::string_view::npos) continue;
        const size_t end = std::min(line.find_first_of(" \t\n", i), line.size());
        if (line.substr(i, end - i).substr(0, n) == want) result = 0;
    }
    std::fclose(fp);
    return result;
}

// Splits a line of the configuration file into its first two words; further words are ignored.
// Returns false for a blank line or one that starts with a comment character, and then leaves the
// outputs untouched. A key without a value returns true with has_value false and an empty value.
bool srm_dovuze_line(const char* line, std::string& key, std::string& value, bool& has_value) {
    if (line[0] == '\0' || std::strchr("\n/#*:;", line[0])) return false;
    const std::string_view l(line);
    const size_t kb = l.find_first_not_of(" \t\n");
    if (kb == std::string_view::npos) return false;
    const size_t ke = std::min(l.find_first_of(" \t\n", kb), l.size());
    key = std::string(l.substr(kb, ke - kb));
    const size_t vb = l.find_first_not_of(" \t\n", ke);
    has_value = vb != std::string_view::npos;
    value.clear();
    if (has_value) {
        const size_t ve = std::min(l.find_first_of(" \t\n", vb), l.size());
        value = std::string(l.substr(vb, ve - vb));
    }
    return true;
}

int srm_diskcap_read_stack_at(const std::string& path) {
    static const char key[] = "DiskCapacityStackSize";
    // Cleared first, so that each failure leaves 0, for which start_thread uses the system's
    // default stack size.
    diskcapacity_stack_size = 0;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        lcom_putlog(SRM_TRACE, "Opening a file failed. file name = %s, errno = %d.", path.c_str(),
                    errno);
        lcom_putlog(SRM_TRACE, "%s is nothing, so it was changed to the system default value.",
                    key);
        return -1;
    }
    long kib = 0;
    char buf[4096];
    // The file is read to its end and the last line with the key decides. An invalid later line
    // therefore cancels a valid earlier one, because it sets kib back to 0.
    while (std::fgets(buf, sizeof buf, fp)) {
        std::string k, v;
        bool has = false;
        if (!srm_dovuze_line(buf, k, v, has) || k != key) continue;
        if (!has) {
            lcom_putlog(SRM_TRACE, "Can not get %s, so it was changed to the system default value.",
                        key);
            kib = 0;
            continue;
        }
        long n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // A stack size in bytes must fit the int it is kept in.
        if (ec != std::errc() || p != v.data() + v.size() || n > INT_MAX / 1024) {
            lcom_putlog(SRM_TRACE,
                        "%s had an invalid value, so it was changed to the system default value.",
                        key);
            kib = 0;
        } else if (n < 0) {
            lcom_putlog(SRM_TRACE,
                        "%s was smaller than 0, so it was changed to system default value.", key);
            kib = 0;
        } else {
            kib = n;
        }
    }
    std::fclose(fp);
    // The file gives KiB and the thread attribute takes bytes, so 512 is stored as 524288.
    diskcapacity_stack_size = static_cast<int32_t>(kib * 1024);
    lcom_putlog(SRM_TRACE, "%s = %d", key, diskcapacity_stack_size);
    return 0;
}

// Finds the configuration file below the install path and leaves the parsing to
// srm_diskcap_read_stack_at. Without a usable path it returns -1 with the size at 0, and the
// threads then get the system's default stack.
int srm_diskcap_read_dovuze_file() {
    diskcapacity_stack_size = 0;
    const std::string& inst = srm_install_path();
    const std::string path = inst + "/ha/sra/bin/dovuze.config";
    if (inst.empty()) {
        lcom_putlog(SRM_TRACE, "install path get error. ret = %d", -1);
    } else if (path.size() > 1023) {
        lcom_putlog(SRM_TRACE, "moxsrad config file path is too long. len = %zu", path.size());
    } else {
        return srm_diskcap_read_stack_at(path);
    }
    lcom_putlog(SRM_TRACE, "%s is nothing, so it was changed to the system default value.",
                "DiskCapacityStackSize");
    return -1;
}
