/*
 * Turns a list of script words into the raw bytes of moxapi.h records, and describes the layout of
 * those records as JSON. One table, record_layouts(), serves both uses: the compiler fills in each
 * member's offset, size and type, so a changed struct changes the table with it. build_records()
 * walks the items in order, looks up record kinds in the table and hands field values to
 * set_field(), which writes them straight into the zeroed output. Errors travel back as text, and
 * an empty string means success. Offsets that link MOX_VALUE records are filled in last, once the
 * starts of these records are known.
 */
#include "records.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "moxapi.h"

namespace {

// Derives a field's description from its member type M alone. The type letter picks the parser in
// set_field(): 'i' and 'u' take a number, 's' takes one or more texts, 'r' takes hex bytes. The
// last value is the size of one element, which tells a single text from an array of texts.
template <typename M>
RecordField field(const char* name, size_t offset) {
    // M is the member's full type, so an array arrives here with its extents and has not decayed
    // to a pointer; sizeof(M) is the size of the whole array.
    if constexpr (std::is_array_v<M>) {
        using E = std::remove_all_extents_t<M>;
        // Tested before the rank, so an array of structs is raw bytes whatever its number of
        // dimensions. For a two-dimensional text the inner extent is the room for one text:
        // char[8][32] gives size 256 and element size 32. Any other array is one text, with
        // element size equal to size.
        if constexpr (std::is_class_v<E>)
            return {name, offset, sizeof(M), 'r', sizeof(E)};
        else if constexpr (std::rank_v<M> == 2)
            return {name, offset, sizeof(M), 's', std::extent_v<M, 1>};
        else
            return {name, offset, sizeof(M), 's', sizeof(M)};
    } else {
        // Pointers, floating-point members and single nested structs stop the build here, since
        // set_field() has no way to write them.
        static_assert(std::is_integral_v<M>, "a record field is an integer, a text or records");
        // Signedness shows up only in the JSON: set_field() treats 'i' and 'u' alike and takes
        // either form of a value.
        return {name, offset, sizeof(M), std::is_signed_v<M> ? 'i' : 'u', sizeof(M)};
    }
}

// The member's own name becomes the key used in scripts, so a member such as class_ is set as
// "class_=...", underscore included. decltype keeps the array type that field() needs.
#define F(T, m) field<decltype(T::m)>(#m, offsetof(T, m))

// The size is that of the whole struct, padding included, so records appended one after another
// lie as they would in a C array. T can't be deduced from the arguments and has to be named in the
// call.
template <typename T>
RecordLayout layout(const char* kind, std::vector<RecordField> fields) {
    // Records are put together as plain bytes and never constructed, which is valid only for
    // trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    return {kind, sizeof(T), std::move(fields)};
}

// Texts in scripts are single words: %HH stands for any byte.
bool unescape(const std::string& in, std::string* out) {
    // Whatever the caller had in out is dropped. When false is returned, out holds the part
    // decoded before the bad escape and must not be used.
    out->clear();
    // "%41b" gives "Ab": at the percent sign the digits 41 become one byte, i moves on by 2, and
    // the loop's own step lands on the b. A literal percent sign is written %25.
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" has size 3 and passes.
        if (i + 2 >= in.size()) return false;
        char hex[3] = {in[i + 1], in[i + 2], 0};
        // strtol alone would also take a blank or a sign in front of a digit, so both characters
        // are checked first. The cast to unsigned char is needed because isxdigit is undefined for
        // negative values.
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return false;
        *out += static_cast<char>(std::strtol(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

// An integer of `size` bytes: any value that fits it as signed or as unsigned.
bool integer(const std::string& text, size_t size, uint64_t* out) {
    // Without this an empty text would pass as 0, since strtoll then stops at once on the closing
    // NUL.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would look
    // like a failure of this call.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets scripts write decimal, 0x hex or octal with a leading 0: "0x10" is 16 and "010"
    // is 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Values above the signed 64-bit maximum end up here and get a second try as unsigned. Text
    // with trailing characters comes here too and fails again below.
    if (errno == ERANGE || *end != '\0') {
        errno = 0;
        unsigned long long u = std::strtoull(text.c_str(), &end, 0);
        // strtoull accepts a minus sign and wraps the value round, so a number below the signed
        // 64-bit minimum would otherwise come out as some positive one.
        if (errno == ERANGE || *end != '\0' || text[0] == '-') return false;
        v = static_cast<long long>(u);
        // The size < 8 test comes first because shifting a 64-bit value by 64 is undefined; an
        // 8-byte field can hold whatever strtoull returned.
        if (size < 8 && u >> (8 * size) != 0) return false;
    } else if (size < 8) {
        // The range joins the signed and unsigned ones: for one byte it runs from -128 to 255, for
        // four bytes from -2147483648 to 4294967295. So -1 and 65535 are both accepted for two
        // bytes and leave the same low bytes, FF FF.
        const long long lo = -(1LL << (8 * size - 1));
        const long long hi = (1LL << (8 * size)) - 1;
        if (v < lo || v > hi) return false;
    }
    *out = static_cast<uint64_t>(v);
    return true;
}

// Splits on commas and keeps empty parts: "a,,b" gives three texts, and an empty string gives one
// empty text. Empty parts matter because a text's position picks its slot in the field. It runs
// before unescape(), so a comma inside one text is written %2C.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out(1);
    for (char ch : s) {
        if (ch == ',')
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

// Writes one field into the record that starts at rec and returns an empty string, or the reason
// it could not. The caller puts the script item in front of that reason. Input may be refused
// after part of the field has been written, so a record is usable only if no error came back.
std::string set_field(const RecordField& f, const std::string& value, uint8_t* rec) {
    uint8_t* at = rec + f.offset;
    if (f.type == 'i' || f.type == 'u') {
        uint64_t v = 0;
        if (!integer(value, f.size, &v))
            return "not a " + std::to_string(8 * f.size) + "-bit integer";
        // The field's size sets how many bytes are taken: -1 in a 4-byte field copies FF FF FF FF.
        // memcpy also works when the record starts at an unaligned address, which can happen after
        // a "text" item of odd length.
        std::memcpy(at, &v, f.size);  // little-endian host: the low bytes
        return {};
    }
    if (f.type == 'r') {
        // Two digits make one byte, so the digit count must be even. Fewer bytes than the field
        // holds are fine: "0a1b" sets the first two and leaves the rest as they were.
        if (value.size() % 2 != 0 || value.size() / 2 > f.size) return "hex longer than the field";
        for (size_t i = 0; i < value.size(); i += 2) {
            char hex[3] = {value[i], value[i + 1], 0};
            // Checked digit by digit because strtoul would take "-1" or " 1" as a number.
            if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                !std::isxdigit(static_cast<unsigned char>(hex[1])))
                return "not a hex digit";
            at[i / 2] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
        }
        return {};
    }
    // A field that is one text is not split, so its commas are kept as they are. Only a field with
    // several slots is read as a list.
    std::vector<std::string> texts =
        f.elem == f.size ? std::vector<std::string>{value} : split_list(value);
    // With size 256 and element size 32 there are 8 slots. Fewer texts are allowed, and the slots
    // left over stay untouched.
    if (texts.size() > f.size / f.elem) return "more texts than the field holds";
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string text;
        if (!unescape(texts[i], &text)) return "bad %HH escape";
        // A text leaves room for its NUL, as the daemon's records always end theirs.
        if (text.size() >= f.elem) return "text longer than " + std::to_string(f.elem - 1);
        // Each text goes to its own slot, so the third text of a field with 32-byte slots starts
        // 64 bytes in. Only the characters are copied; the closing NUL comes from the zeros
        // build_records() puts in a new record.
        std::memcpy(at + i * f.elem, text.data(), text.size());
    }
    return {};
}

}  // namespace

const std::vector<RecordLayout>& record_layouts() {
    // Built on the first call and kept until the program ends, so pointers into it stay valid. A
    // new record kind needs an entry here to be known to scripts and to the JSON. A member left
    // out of its list can't be set by name and stays zero in the records built.
    static const std::vector<RecordLayout> all = {
        layout<MOX_CLSADD_INFO_EX>("MOX_CLSADD_INFO_EX", {F(MOX_CLSADD_INFO_EX, ver),
                                                          F(MOX_CLSADD_INFO_EX, size),
                                                          F(MOX_CLSADD_INFO_EX, cialertflag),
                                                          F(MOX_CLSADD_INFO_EX, cialertgrp),
                                                          F(MOX_CLSADD_INFO_EX, cialertmon),
                                                          F(MOX_CLSADD_INFO_EX, cialertsrv),
                                                          F(MOX_CLSADD_INFO_EX, fstopflag),
                                                          F(MOX_CLSADD_INFO_EX, fstopact),
                                                          F(MOX_CLSADD_INFO_EX, fstopto),
                                                          F(MOX_CLSADD_INFO_EX, enalertflag),
                                                          F(MOX_CLSADD_INFO_EX, cpufreqflag),
                                                          F(MOX_CLSADD_INFO_EX, autoactflag),
                                                          F(MOX_CLSADD_INFO_EX, rscactctrl),
                                                          F(MOX_CLSADD_INFO_EX, rscdeactctrl),
                                                          F(MOX_CLSADD_INFO_EX, monactctrl),
                                                          F(MOX_CLSADD_INFO_EX, nprecoveryact),
                                                          F(MOX_CLSADD_INFO_EX, procrecoveryact),
                                                          F(MOX_CLSADD_INFO_EX, harecoveryretry),
                                                          F(MOX_CLSADD_INFO_EX, harecoveryact),
                                                          F(MOX_CLSADD_INFO_EX, notrecoveryact),
                                                          F(MOX_CLSADD_INFO_EX, rscrecoveryact),
                                                          F(MOX_CLSADD_INFO_EX, fstopscriptflag),
                                                          F(MOX_CLSADD_INFO_EX, reserve)}),
        layout<MOX_CLSJRA_INFO>(
            "MOX_CLSJRA_INFO",
            {F(MOX_CLSJRA_INFO, instpath),        F(MOX_CLSJRA_INFO, heapsize),
             F(MOX_CLSJRA_INFO, loglevel),        F(MOX_CLSJRA_INFO, loggennum),
             F(MOX_CLSJRA_INFO, logrotatemethod), F(MOX_CLSJRA_INFO, logsize),
             F(MOX_CLSJRA_INFO, logstarttime),    F(MOX_CLSJRA_INFO, logrotateint),
             F(MOX_CLSJRA_INFO, mearetry),        F(MOX_CLSJRA_INFO, changecnt),
             F(MOX_CLSJRA_INFO, meaint),          F(MOX_CLSJRA_INFO, gcmeaint),
             F(MOX_CLSJRA_INFO, wlmearetry),      F(MOX_CLSJRA_INFO, wlchangecnt),
             F(MOX_CLSJRA_INFO, wlmeaint),        F(MOX_CLSJRA_INFO, wlavemeaint),
             F(MOX_CLSJRA_INFO, adminport),       F(MOX_CLSJRA_INFO, conretry),
             F(MOX_CLSJRA_INFO, conwait),         F(MOX_CLSJRA_INFO, lbadminport),
             F(MOX_CLSJRA_INFO, healthchk),       F(MOX_CLSJRA_INFO, htmldir),
             F(MOX_CLSJRA_INFO, htmlfile),        F(MOX_CLSJRA_INFO, htmlrefile),
             F(MOX_CLSJRA_INFO, htmlretry),       F(MOX_CLSJRA_INFO, htmlwait),
             F(MOX_CLSJRA_INFO, lbtype),          F(MOX_CLSJRA_INFO, port),
             F(MOX_CLSJRA_INFO, mgmtip),          F(MOX_CLSJRA_INFO, reserve)}),
        layout<MOX_CLS_INFO>(
            "MOX_CLS_INFO",
            {F(MOX_CLS_INFO, name), F(MOX_CLS_INFO, comment), F(MOX_CLS_INFO, reserve),
             F(MOX_CLS_INFO, bootto), F(MOX_CLS_INFO, hbto), F(MOX_CLS_INFO, hbitv),
             F(MOX_CLS_INFO, hbport), F(MOX_CLS_INFO, apiport), F(MOX_CLS_INFO, trnport),
             F(MOX_CLS_INFO, stall), F(MOX_CLS_INFO, toratio)}),
        layout<MOX_CLS_INFO_EX>("MOX_CLS_INFO_EX",
                                {F(MOX_CLS_INFO_EX, ver),          F(MOX_CLS_INFO_EX, size),
                                 F(MOX_CLS_INFO_EX, name),         F(MOX_CLS_INFO_EX, comment),
                                 F(MOX_CLS_INFO_EX, reserve),      F(MOX_CLS_INFO_EX, sysinfoflag),
                                 F(MOX_CLS_INFO_EX, bootto),       F(MOX_CLS_INFO_EX, hbto),
                                 F(MOX_CLS_INFO_EX, hbitv),        F(MOX_CLS_INFO_EX, hbport),
                                 F(MOX_CLS_INFO_EX, apiport),      F(MOX_CLS_INFO_EX, trnport),
                                 F(MOX_CLS_INFO_EX, stall),        F(MOX_CLS_INFO_EX, toratio),
                                 F(MOX_CLS_INFO_EX, clsvport),     F(MOX_CLS_INFO_EX, apito),
                                 F(MOX_CLS_INFO_EX, lankhbport),   F(MOX_CLS_INFO_EX, wmport),
                                 F(MOX_CLS_INFO_EX, alertport),    F(MOX_CLS_INFO_EX, method),
                                 F(MOX_CLS_INFO_EX, action),       F(MOX_CLS_INFO_EX, notify),
                                 F(MOX_CLS_INFO_EX, maxreboot),    F(MOX_CLS_INFO_EX, resettime),
                                 F(MOX_CLS_INFO_EX, mail),         F(MOX_CLS_INFO_EX, hbdelay),
                                 F(MOX_CLS_INFO_EX, mondelay),     F(MOX_CLS_INFO_EX, logmethod),
                                 F(MOX_CLS_INFO_EX, logport),      F(MOX_CLS_INFO_EX, sigtermflag),
                                 F(MOX_CLS_INFO_EX, usehbflag),    F(MOX_CLS_INFO_EX, monto),
                                 F(MOX_CLS_INFO_EX, usewnflag),    F(MOX_CLS_INFO_EX, exclusion),
                                 F(MOX_CLS_INFO_EX, altexecflag),  F(MOX_CLS_INFO_EX, foinfo),
                                 F(MOX_CLS_INFO_EX, deliverytype), F(MOX_CLS_INFO_EX, autoreturn)}),
        layout<MOX_CLS_STAT>("MOX_CLS_STAT",
                             {F(MOX_CLS_STAT, ver), F(MOX_CLS_STAT, size), F(MOX_CLS_STAT, color)}),
        layout<MOX_DEV_INFO>("MOX_DEV_INFO",
                             {F(MOX_DEV_INFO, type), F(MOX_DEV_INFO, devid), F(MOX_DEV_INFO, info),
                              F(MOX_DEV_INFO, extend), F(MOX_DEV_INFO, reserve)}),
        layout<MOX_GRP_INFO>(
            "MOX_GRP_INFO",
            {F(MOX_GRP_INFO, name), F(MOX_GRP_INFO, type), F(MOX_GRP_INFO, comment),
             F(MOX_GRP_INFO, failover), F(MOX_GRP_INFO, reserve), F(MOX_GRP_INFO, migflag),
             F(MOX_GRP_INFO, forcestart), F(MOX_GRP_INFO, start), F(MOX_GRP_INFO, exclusive),
             F(MOX_GRP_INFO, failback)}),
        layout<MOX_IC_INFO>("MOX_IC_INFO",
                            {F(MOX_IC_INFO, name), F(MOX_IC_INFO, type), F(MOX_IC_INFO, comment),
                             F(MOX_IC_INFO, reserve), F(MOX_IC_INFO, priority),
                             F(MOX_IC_INFO, communicate), F(MOX_IC_INFO, devid)}),
        layout<MOX_MDAGENTADD_INFO>(
            "MOX_MDAGENTADD_INFO",
            {F(MOX_MDAGENTADD_INFO, sync), F(MOX_MDAGENTADD_INFO, srvto),
             F(MOX_MDAGENTADD_INFO, conto), F(MOX_MDAGENTADD_INFO, sendto),
             F(MOX_MDAGENTADD_INFO, recvto), F(MOX_MDAGENTADD_INFO, ackto),
             F(MOX_MDAGENTADD_INFO, bminterval), F(MOX_MDAGENTADD_INFO, flushcount),
             F(MOX_MDAGENTADD_INFO, sendtimeout), F(MOX_MDAGENTADD_INFO, optmode),
             F(MOX_MDAGENTADD_INFO, recoversize), F(MOX_MDAGENTADD_INFO, recoverretry),
             F(MOX_MDAGENTADD_INFO, mdstartwait), F(MOX_MDAGENTADD_INFO, cpioto),
             F(MOX_MDAGENTADD_INFO, statistics), F(MOX_MDAGENTADD_INFO, errcpact),
             F(MOX_MDAGENTADD_INFO, errdpact), F(MOX_MDAGENTADD_INFO, reserve)}),
        layout<MOX_MDAGENT_INFO>(
            "MOX_MDAGENT_INFO", {F(MOX_MDAGENT_INFO, flushsleept), F(MOX_MDAGENT_INFO, reserve),
                                 F(MOX_MDAGENT_INFO, agentport), F(MOX_MDAGENT_INFO, driverport),
                                 F(MOX_MDAGENT_INFO, autorecovery), F(MOX_MDAGENT_INFO, reqlimit)}),
        layout<MOX_MGIP_INFO>("MOX_MGIP_INFO",
                              {F(MOX_MGIP_INFO, ver), F(MOX_MGIP_INFO, size),
                               F(MOX_MGIP_INFO, mgipaddr), F(MOX_MGIP_INFO, subnetmask)}),
        layout<MOX_MON_COMMON>("MOX_MON_COMMON",
                               {F(MOX_MON_COMMON, ver),           F(MOX_MON_COMMON, size),
                                F(MOX_MON_COMMON, name),          F(MOX_MON_COMMON, type),
                                F(MOX_MON_COMMON, comment),       F(MOX_MON_COMMON, target),
                                F(MOX_MON_COMMON, timing),        F(MOX_MON_COMMON, interval),
                                F(MOX_MON_COMMON, timeout),       F(MOX_MON_COMMON, reconfirmation),
                                F(MOX_MON_COMMON, reltype),       F(MOX_MON_COMMON, relname),
                                F(MOX_MON_COMMON, action),        F(MOX_MON_COMMON, retry),
                                F(MOX_MON_COMMON, threshold),     F(MOX_MON_COMMON, startmonwait),
                                F(MOX_MON_COMMON, nice),          F(MOX_MON_COMMON, title),
                                F(MOX_MON_COMMON, icon),          F(MOX_MON_COMMON, class_),
                                F(MOX_MON_COMMON, paramnum),      F(MOX_MON_COMMON, ctlcmd),
                                F(MOX_MON_COMMON, actscriptflag), F(MOX_MON_COMMON, getdumpflag),
                                F(MOX_MON_COMMON, actmigflag),    F(MOX_MON_COMMON, reserve)}),
        layout<MOX_MON_COMMON_EX>("MOX_MON_COMMON_EX",
                                  {F(MOX_MON_COMMON_EX, ver),
                                   F(MOX_MON_COMMON_EX, size),
                                   F(MOX_MON_COMMON_EX, name),
                                   F(MOX_MON_COMMON_EX, type),
                                   F(MOX_MON_COMMON_EX, comment),
                                   F(MOX_MON_COMMON_EX, target),
                                   F(MOX_MON_COMMON_EX, timing),
                                   F(MOX_MON_COMMON_EX, interval),
                                   F(MOX_MON_COMMON_EX, timeout),
                                   F(MOX_MON_COMMON_EX, reconfirmation),
                                   F(MOX_MON_COMMON_EX, reltype),
                                   F(MOX_MON_COMMON_EX, relname),
                                   F(MOX_MON_COMMON_EX, action),
                                   F(MOX_MON_COMMON_EX, retry),
                                   F(MOX_MON_COMMON_EX, threshold),
                                   F(MOX_MON_COMMON_EX, scrptthreshold),
                                   F(MOX_MON_COMMON_EX, startmonwait),
                                   F(MOX_MON_COMMON_EX, nice),
                                   F(MOX_MON_COMMON_EX, title),
                                   F(MOX_MON_COMMON_EX, icon),
                                   F(MOX_MON_COMMON_EX, class_),
                                   F(MOX_MON_COMMON_EX, paramnum),
                                   F(MOX_MON_COMMON_EX, ctlcmd),
                                   F(MOX_MON_COMMON_EX, rstscriptflag),
                                   F(MOX_MON_COMMON_EX, foscriptflag),
                                   F(MOX_MON_COMMON_EX, actscriptflag),
                                   F(MOX_MON_COMMON_EX, getdumpflag),
                                   F(MOX_MON_COMMON_EX, actmigflag),
                                   F(MOX_MON_COMMON_EX, simuflag),
                                   F(MOX_MON_COMMON_EX, tonoreconfirmationflag),
                                   F(MOX_MON_COMMON_EX, tonorecoveryflag),
                                   F(MOX_MON_COMMON_EX, reserve)}),
        layout<MOX_NAME>("MOX_NAME",
                         {F(MOX_NAME, name), F(MOX_NAME, comment), F(MOX_NAME, priority),
                          F(MOX_NAME, reserve), F(MOX_NAME, type)}),
        layout<MOX_NP_INFO>(
            "MOX_NP_INFO",
            {F(MOX_NP_INFO, ver), F(MOX_NP_INFO, size), F(MOX_NP_INFO, name), F(MOX_NP_INFO, type),
             F(MOX_NP_INFO, comment), F(MOX_NP_INFO, reserve), F(MOX_NP_INFO, devid)}),
        layout<MOX_NP_PING_ADDR_LIST>(
            "MOX_NP_PING_ADDR_LIST",
            {F(MOX_NP_PING_ADDR_LIST, ver), F(MOX_NP_PING_ADDR_LIST, size),
             F(MOX_NP_PING_ADDR_LIST, ipaddrnum), F(MOX_NP_PING_ADDR_LIST, ipaddr),
             F(MOX_NP_PING_ADDR_LIST, reserve)}),
        layout<MOX_NP_PING_INFO>(
            "MOX_NP_PING_INFO",
            {F(MOX_NP_PING_INFO, ver), F(MOX_NP_PING_INFO, size), F(MOX_NP_PING_INFO, timeout),
             F(MOX_NP_PING_INFO, interval), F(MOX_NP_PING_INFO, errornum),
             F(MOX_NP_PING_INFO, ipaddrlistnum), F(MOX_NP_PING_INFO, list)}),
        layout<MOX_RESULT>("MOX_RESULT",
                           {F(MOX_RESULT, name), F(MOX_RESULT, result), F(MOX_RESULT, status)}),
        layout<MOX_RSC_COMMON>(
            "MOX_RSC_COMMON", {F(MOX_RSC_COMMON, ver),           F(MOX_RSC_COMMON, size),
                               F(MOX_RSC_COMMON, name),          F(MOX_RSC_COMMON, type),
                               F(MOX_RSC_COMMON, comment),       F(MOX_RSC_COMMON, actaction),
                               F(MOX_RSC_COMMON, actto),         F(MOX_RSC_COMMON, actretry),
                               F(MOX_RSC_COMMON, actinterval),   F(MOX_RSC_COMMON, actfo),
                               F(MOX_RSC_COMMON, deactaction),   F(MOX_RSC_COMMON, deactto),
                               F(MOX_RSC_COMMON, deactretry),    F(MOX_RSC_COMMON, deactinterval),
                               F(MOX_RSC_COMMON, depends),       F(MOX_RSC_COMMON, title),
                               F(MOX_RSC_COMMON, icon),          F(MOX_RSC_COMMON, class_),
                               F(MOX_RSC_COMMON, paramnum),      F(MOX_RSC_COMMON, ctlcmd),
                               F(MOX_RSC_COMMON, actscriptflag), F(MOX_RSC_COMMON, deactscriptflag),
                               F(MOX_RSC_COMMON, reserve)}),
        layout<MOX_SRVADD_INFO>(
            "MOX_SRVADD_INFO",
            {F(MOX_SRVADD_INFO, ver), F(MOX_SRVADD_INFO, size), F(MOX_SRVADD_INFO, nwnum),
             F(MOX_SRVADD_INFO, mdcnum), F(MOX_SRVADD_INFO, ronum), F(MOX_SRVADD_INFO, nwoffset),
             F(MOX_SRVADD_INFO, mdcoffset), F(MOX_SRVADD_INFO, rooffset),
             F(MOX_SRVADD_INFO, ipminum), F(MOX_SRVADD_INFO, ipmioffset),
             F(MOX_SRVADD_INFO, cpufreqstat), F(MOX_SRVADD_INFO, vmtype),
             F(MOX_SRVADD_INFO, shtdwnctrl), F(MOX_SRVADD_INFO, reserve_int),
             F(MOX_SRVADD_INFO, reserve)}),
        layout<MOX_SRVTIME_INFO>("MOX_SRVTIME_INFO",
                                 {F(MOX_SRVTIME_INFO, srvname), F(MOX_SRVTIME_INFO, datestr),
                                  F(MOX_SRVTIME_INFO, reserve)}),
        layout<MOX_SRV_INFO>("MOX_SRV_INFO", {F(MOX_SRV_INFO, name), F(MOX_SRV_INFO, comment),
                                              F(MOX_SRV_INFO, reserve), F(MOX_SRV_INFO, version),
                                              F(MOX_SRV_INFO, edition), F(MOX_SRV_INFO, index)}),
        layout<MOX_SRV_INFO_EX>(
            "MOX_SRV_INFO_EX",
            {F(MOX_SRV_INFO_EX, ver), F(MOX_SRV_INFO_EX, size), F(MOX_SRV_INFO_EX, name),
             F(MOX_SRV_INFO_EX, comment), F(MOX_SRV_INFO_EX, reserve), F(MOX_SRV_INFO_EX, vmflag),
             F(MOX_SRV_INFO_EX, reserve2), F(MOX_SRV_INFO_EX, version), F(MOX_SRV_INFO_EX, edition),
             F(MOX_SRV_INFO_EX, path), F(MOX_SRV_INFO_EX, ostype), F(MOX_SRV_INFO_EX, index),
             F(MOX_SRV_INFO_EX, product)}),
        layout<MOX_TIME_INFO>("MOX_TIME_INFO", {F(MOX_TIME_INFO, srvname), F(MOX_TIME_INFO, target),
                                                F(MOX_TIME_INFO, time), F(MOX_TIME_INFO, timetype),
                                                F(MOX_TIME_INFO, type)}),
        layout<MOX_VALUE>(
            "MOX_VALUE",
            {F(MOX_VALUE, ver), F(MOX_VALUE, size), F(MOX_VALUE, name), F(MOX_VALUE, type),
             F(MOX_VALUE, display), F(MOX_VALUE, offset), F(MOX_VALUE, paramsize),
             F(MOX_VALUE, num), F(MOX_VALUE, srvsep), F(MOX_VALUE, reserve)}),
        layout<MOX_RSC_INFO>(
            "MOX_RSC_INFO",
            {F(MOX_RSC_INFO, name), F(MOX_RSC_INFO, type), F(MOX_RSC_INFO, comment),
             F(MOX_RSC_INFO, class_), F(MOX_RSC_INFO, paramnum), F(MOX_RSC_INFO, icon),
             F(MOX_RSC_INFO, reserve), F(MOX_RSC_INFO, actaction), F(MOX_RSC_INFO, actretry),
             F(MOX_RSC_INFO, actfo), F(MOX_RSC_INFO, deactaction), F(MOX_RSC_INFO, deactretry),
             F(MOX_RSC_INFO, depends)}),
        layout<MOX_MON_INFO>(
            "MOX_MON_INFO",
            {F(MOX_MON_INFO, name), F(MOX_MON_INFO, type), F(MOX_MON_INFO, comment),
             F(MOX_MON_INFO, paramnum), F(MOX_MON_INFO, startmonwait), F(MOX_MON_INFO, nice),
             F(MOX_MON_INFO, reserve), F(MOX_MON_INFO, target), F(MOX_MON_INFO, timing),
             F(MOX_MON_INFO, interval), F(MOX_MON_INFO, timeout), F(MOX_MON_INFO, reconfirmation),
             F(MOX_MON_INFO, reltype), F(MOX_MON_INFO, relname), F(MOX_MON_INFO, action),
             F(MOX_MON_INFO, retry), F(MOX_MON_INFO, threshold)}),
        layout<MOX_EVT_INFO>(
            "MOX_EVT_INFO",
            {F(MOX_EVT_INFO, ver), F(MOX_EVT_INFO, size), F(MOX_EVT_INFO, event),
             F(MOX_EVT_INFO, seqno), F(MOX_EVT_INFO, srcname), F(MOX_EVT_INFO, srcsrv),
             F(MOX_EVT_INFO, dstsrv), F(MOX_EVT_INFO, reserved), F(MOX_EVT_INFO, reserve1)}),
        layout<MOX_NP_STAT>("MOX_NP_STAT", {F(MOX_NP_STAT, ver), F(MOX_NP_STAT, size),
                                            F(MOX_NP_STAT, name), F(MOX_NP_STAT, comment),
                                            F(MOX_NP_STAT, reserve), F(MOX_NP_STAT, color)})};
    return all;
}

// The match is exact, including case. Returns null for an unknown kind; otherwise the result
// points into the static table and is not the caller's to free.
const RecordLayout* find_record_layout(const std::string& kind) {
    for (const RecordLayout& l : record_layouts())
        if (kind == l.kind) return &l;
    return nullptr;
}

// Builds the output from items of three sorts: a bare kind name starts a zeroed record,
// "field=value" sets a field in the latest record, and "u32=", "i32=" or "text=" append loose
// bytes. For example MOX_RESULT, result=1, u32=7 gives one record followed by four bytes. Returns
// an empty string or the first error, after which out holds only a partial result.
std::string build_records(const std::vector<std::string>& items, std::vector<uint8_t>* out) {
    out->clear();
    const RecordLayout* cur = nullptr;
    // Kept as an offset, not a pointer, because out may move in memory each time it grows.
    size_t cur_at = 0;
    std::vector<size_t> values;  // where each MOX_VALUE starts
    std::vector<size_t> linked;  // MOX_VALUEs whose offset field is "next"
    for (const std::string& item : items) {
        // Only the first equals sign separates, so "comment=a=b" sets comment to "a=b".
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            cur = find_record_layout(item);
            if (cur == nullptr) return "unknown record kind " + item;
            cur_at = out->size();
            // Zero fill gives unset fields and padding a fixed value, and ends the texts that
            // set_field() copies without a NUL.
            out->resize(out->size() + cur->size, 0);
            if (item == "MOX_VALUE") values.push_back(cur_at);
            continue;
        }
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        // Both keys behave alike, since integer() takes signed and unsigned values: u32=-1 and
        // i32=4294967295 append the same four bytes. The current record stays current, so a later
        // "field=value" still goes into the record before these bytes.
        if (key == "u32" || key == "i32") {
            uint64_t v = 0;
            if (!integer(value, 4, &v)) return item + ": not a 32-bit integer";
            auto w = static_cast<uint32_t>(v);
            const auto* p = reinterpret_cast<const uint8_t*>(&w);
            out->insert(out->end(), p, p + 4);
            continue;
        }
        if (key == "text") {
            size_t colon = value.find(':');
            uint64_t n = 0;
            std::string text;
            // The order of the tests counts: the colon must be found before its position is used,
            // and N and the text must be parsed before they are compared. The length is measured
            // after unescaping, so "%41" counts as one byte. Later colons belong to the text.
            if (colon == std::string::npos || !integer(value.substr(0, colon), 4, &n) ||
                !unescape(value.substr(colon + 1), &text) || text.size() > n)
                return item + ": text=N:VALUE expected, VALUE at most N bytes";
            // Pads with NULs to exactly N bytes: text=8:abc gives abc and five NULs. A text of
            // just N bytes fits too and then has no NUL, unlike a text in a record field.
            text.resize(n, '\0');
            out->insert(out->end(), text.begin(), text.end());
            continue;
        }
        if (cur == nullptr) return item + ": no record to set it in";
        const RecordField* f = nullptr;
        for (const RecordField& g : cur->fields)
            if (key == g.name) f = &g;
        if (f == nullptr) return item + ": " + cur->kind + " has no such field";
        // The next record doesn't exist yet at this point, so only the place is noted and the
        // field stays 0 for now. In other kinds "next" gets no special treatment and goes to
        // set_field() as an ordinary value.
        if (key == "offset" && value == "next" && std::strcmp(cur->kind, "MOX_VALUE") == 0) {
            linked.push_back(cur_at);
            continue;
        }
        // out->data() is fetched anew for each item, as an earlier append may have moved the
        // buffer.
        if (std::string err = set_field(*f, value, out->data() + cur_at); !err.empty())
            return item + ": " + err;
    }
    // A chain's offsets lead from its first record to the next one; the last holds 0.
    for (size_t at : linked) {
        int32_t next = 0;
        // values is in ascending order because records are only ever appended, so the first start
        // beyond this one is the next MOX_VALUE.
        for (size_t v : values)
            if (v > at) {
                // The distance is counted from the first MOX_VALUE in the output, not from the
                // record that holds it. If the starts were 40, 140 and 240, the three offsets
                // would be 100, 200 and 0. Loose bytes or other records in between are part of the
                // distance.
                next = static_cast<int32_t>(v - values.front());
                break;
            }
        std::memcpy(out->data() + at + offsetof(MOX_VALUE, offset), &next, sizeof next);
    }
    return {};
}

// Each kind becomes a key whose value holds its size and a list of fields, each as [name, offset,
// size, type, element size]. A signed 4-byte member ver at offset 0 would read ["ver",0,4,"i",4].
// Nothing is escaped, because the names are C identifiers from the table.
std::string record_layouts_json() {
    std::string s = "{";
    for (const RecordLayout& l : record_layouts()) {
        // The opening brace alone makes the size 1, so a longer string means that a kind has
        // already been written and a comma is due.
        if (s.size() > 1) s += ",";
        s +=
            "\"" + std::string(l.kind) + "\":{\"size\":" + std::to_string(l.size) + ",\"fields\":[";
        for (size_t i = 0; i < l.fields.size(); ++i) {
            const RecordField& f = l.fields[i];
            if (i) s += ",";
            // The string built first makes every + after it a concatenation, so f.type is appended
            // as its letter and not as a number.
            s += "[\"" + std::string(f.name) + "\"," + std::to_string(f.offset) + "," +
                 std::to_string(f.size) + ",\"" + f.type + "\"," + std::to_string(f.elem) + "]";
        }
        s += "]}";
    }
    return s + "}";
}
