// The intake pass of the daemon: the records that producers appended to the input file are
// numbered with this server's next ids, stored and sent to the peers in contact. The file
// stays write-locked from the first read to its truncation, so no append falls in between;
// records beyond the per-pass count stay in the file for the next pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alert_internal.h"
#include "alert_msg_internal.h"
#include "moxalertmsg.h"
#include "moxipc.h"

using namespace alertlog;

namespace {

struct Column {
    size_t width;
    char* (*field)(ALERT_RECORD_INFO&);
    size_t size;
};

// The columns after the 10-character id, in line order.
const Column kInputColumns[] = {
    {24, [](ALERT_RECORD_INFO& r) { return r.szWriteTime; },
     sizeof(ALERT_RECORD_INFO::szWriteTime)},
    {24, [](ALERT_RECORD_INFO& r) { return r.szServerTime; },
     sizeof(ALERT_RECORD_INFO::szServerTime)},
    {65, [](ALERT_RECORD_INFO& r) { return r.szServer; }, sizeof(ALERT_RECORD_INFO::szServer)},
    {32, [](ALERT_RECORD_INFO& r) { return r.szModType; }, sizeof(ALERT_RECORD_INFO::szModType)},
    {8, [](ALERT_RECORD_INFO& r) { return r.szEventID; }, sizeof(ALERT_RECORD_INFO::szEventID)},
    {8, [](ALERT_RECORD_INFO& r) { return r.szLevel; }, sizeof(ALERT_RECORD_INFO::szLevel)},
    {512, [](ALERT_RECORD_INFO& r) { return r.szAlertMessage; },
     sizeof(ALERT_RECORD_INFO::szAlertMessage)},
};

}  // namespace

int read_local_record(const char* line, ALERT_RECORD_INFO* record) {
    if (line == nullptr || record == nullptr) return -1;
    size_t pos = 10;
    for (const Column& c : kInputColumns) {
        std::string_view text(line + pos, c.width);
        pos += c.width;
        const size_t last = text.find_last_not_of(' ');
        if (last == std::string_view::npos) {
            ALT_LOG(kError, "access overflow!");
            return ALERT_ERR_OVERFLOW;
        }
        copy_text(c.field(*record), c.size, text.substr(0, last + 1));
    }
    return 0;
}

void write_local_alert(void) {
    ALT_TRACE();
    StateLock state;
    const int want = g_tmpfile_read_count > 0 ? g_tmpfile_read_count : 1;
    std::vector<ALERT_RECORD_INFO> taken;
    taken.reserve(static_cast<size_t>(want));
    Fd fd(open_file(alt_name_temp, O_RDWR));
    if (!fd.ok()) {
        ALT_LOG(kError, "open temporary file(%s) failed.", alt_name_temp);
        return;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        return;
    }
    if (st.st_size == 0) {
        ALT_LOG(kTrace, "temporary file(%s) is empty now.", alt_name_temp);
        return;
    }
    uint32_t counter = 0;
    {
        Fd log(open_file(alt_name_only, O_RDONLY));
        if (!log.ok()) {
            ALT_LOG(kError, "open alert file(%s) error", alt_name_only);
            return;
        }
        ALERT_FILE_HEADER h{};
        bool destroyed = false;
        if (read_header_keep(log.get(), &h, &destroyed) != 0) {
            ALT_LOG(kError, "read alert file header error.");
            return;
        }
        counter = h.current_alert_id;
    }
    if (!start_write_local_logfile) {
        // The open above made the log again and asked the peers for this server's highest
        // id: numbering from the fresh header would reuse ids they hold and drop. The
        // records wait in the input file until the answer, or its time-out, is in.
        ALT_LOG(kInfo, "alert file made again: local alerts wait for this server's highest id");
        return;
    }
    if (!get_maxalertid_localserver_now &&
        counter < static_cast<uint32_t>(max_alertid_localserver)) {
        // A log made again by another process (a reader, the input program) shows a header
        // below the ids this daemon gave out: lost as well, and handled alike.
        ALT_LOG(kWarn, "alert file header id(%u) below this server's last id(%d): log lost",
                counter, max_alertid_localserver);
        add_to_new_serverlist_all();
        return;
    }
    if (get_maxalertid_localserver_now) {
        // Never below the header: ids of this server stored meanwhile are taken.
        if (static_cast<uint32_t>(max_alertid_localserver) > counter)
            counter = static_cast<uint32_t>(max_alertid_localserver);
        get_maxalertid_localserver_now = 0;
    }
    const int saved_max = max_alertid_localserver;
    if (const int e = region_lock(fd.get(), F_WRLCK, 0, 0); e != 0) {
        ALT_LOG(kError, "call writew_lock failed: %d", e);
        return;
    }
    ALT_LOG(kTrace, "current alert id: %d", counter);
    // The size again under the lock: a producer may have appended meanwhile.
    std::string content;
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        content.resize(static_cast<size_t>(st.st_size));
        const ssize_t n = pread(fd.get(), content.data(), content.size(), 0);
        content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    const size_t whole = content.size() / ALERT_RECORD_LINE_LEN * ALERT_RECORD_LINE_LEN;
    if (whole != content.size())
        ALT_LOG(kWarn, "temporary file(%s) ends in a piece of %d bytes, dropped", alt_name_temp,
                static_cast<int>(content.size() - whole));
    size_t used = 0;
    while (used < whole && static_cast<int>(taken.size()) < want) {
        ALERT_RECORD_INFO rec{};
        read_local_record(content.data() + used, &rec);
        used += ALERT_RECORD_LINE_LEN;
        if (rec.szEventID[0] == '\0' || rec.szAlertMessage[0] == '\0') {
            ALT_LOG(kWarn, "write local alert  failed because message or event id is empty");
            continue;
        }
        rec.alert_id = ++counter;
        max_alertid_localserver = static_cast<int>(counter);
        taken.push_back(rec);
    }
    // Whole records beyond this pass's count move to the start for the next pass.
    const size_t rest = whole - used;
    bool kept = true;
    if (rest > 0 && pwrite(fd.get(), content.data() + used, rest, 0) != static_cast<ssize_t>(rest))
        kept = false;
    if (!kept || ftruncate(fd.get(), static_cast<off_t>(rest)) != 0) {
        // Nothing stored: the next pass numbers the same records alike.
        ALT_LOG(kWarn, "call ftruncate failed");
        region_lock(fd.get(), F_UNLCK, 0, 0);
        max_alertid_localserver = saved_max;
        return;
    }
    if (const int e = region_lock(fd.get(), F_UNLCK, 0, 0); e != 0)
        ALT_LOG(kError, "call un_lock failed: %d", e);
    fd.reset();
    bool changed = false;
    for (ALERT_RECORD_INFO& rec : taken) {
        char buf[sizeof(ALERT_RECORD_INFO)] = {};
        std::memcpy(buf, &rec, sizeof rec);
        const int dup = check_dup_alert(buf);
        if (dup == 1) continue;
        if (dup == 0) {
            ALT_LOG(kInfo, "alert record from local server ");
            ALT_LOG(kInfo, "alert_id = %d,szServer = %s,szServerTime = %s", rec.alert_id,
                    rec.szServer, rec.szServerTime);
            if (udp_write_disk(buf, sizeof buf, 1) != 0) ALT_LOG(kWarn, "write local disk failed");
            changed = true;
        }
        ALT_LOG(kTrace, "send alert to other host in the cluster");
        if (send_alert_to_other(buf) < 0) ALT_LOG(kWarn, "sent alert to other host failed");
        if (g_tmpfile_read_interval > 0) usleep(static_cast<useconds_t>(g_tmpfile_read_interval));
    }
    if (changed) {
        if (const int e = semevt_set_alert(); e != 0)
            ALT_LOG(kWarn, "semevt_set_alert failed(0x%0x).", e);
    }
}

int raise_current_alert_id(void) {
    ALT_TRACE();
    Fd log(open_file(alt_name_only, O_RDWR));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file(%s) failed", alt_name_only);
        return -1;
    }
    StateLock state;
    // Never lower it: records stored meanwhile as this server's moved it on.
    const int rc = update_header(log.get(), [](ALERT_FILE_HEADER& h) {
        if (h.current_alert_id >= static_cast<uint32_t>(max_alertid_localserver)) {
            max_alertid_localserver = static_cast<int>(h.current_alert_id);
            return false;
        }
        h.current_alert_id = static_cast<uint32_t>(max_alertid_localserver);
        return true;
    });
    if (rc != 0) {
        ALT_LOG(kError, "write alert file header failed");
        return 1;
    }
    return 0;
}
