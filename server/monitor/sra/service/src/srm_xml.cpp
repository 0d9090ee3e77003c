// The reports' XML writer, the escaping of outside texts and the append procedure.
#include "srm_xml.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sra_event_ids.h"
#include "srm.h"

namespace {
// Builds XML on a stdio stream, each element assembled as one string and handed to the stream in a
// single write. Element values go out as they are, so text from outside has to pass through the
// escaping first, which turns markup and non-ASCII bytes into references. Appending relies on the
// document ending exactly in its closing root tag: that tag is overwritten by the new elements and
// then written again. For this reason nothing here writes a newline or any other byte after a tag.
constexpr char declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// True means that stdio accepted the bytes, not that they reached the disk; a delayed write error
// can first show when the stream is closed. Empty text counts as written.
bool put(FILE* fp, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}
}  // namespace

int srm_xml_element_top(FILE* fp) {
    if (!fp) {
        lcom_putlog(SRM_TRACE, "srm_xml_element_top error fp is NULL");
        return -1;
    }
    if (!put(fp, declaration)) {
        lcom_putlog(SRM_TRACE, "srm_xml_element_top error [%s]", declaration);
        return -1;
    }
    return 0;
}

int srm_xml_element_start(FILE* fp, const char* tag) {
    if (!fp) return lcom_putlog(SRM_TRACE, "srm_xml_element_start error fp is NULL"), -1;
    if (!tag) return lcom_putlog(SRM_TRACE, "srm_xml_element_start error tag is NULL"), -1;
    if (!put(fp, std::string("<") + tag + ">"))
        return lcom_putlog(SRM_TRACE, "srm_xml_element_start error [%s]", tag), -1;
    return 0;
}

int srm_xml_element_end(FILE* fp, const char* tag) {
    if (!fp) return lcom_putlog(SRM_TRACE, "srm_xml_element_end error fp is NULL"), -1;
    if (!tag) return lcom_putlog(SRM_TRACE, "srm_xml_element_end error tag is NULL"), -1;
    if (!put(fp, std::string("</") + tag + ">"))
        return lcom_putlog(SRM_TRACE, "srm_xml_element_end error [%s]", tag), -1;
    return 0;
}

// The value is not escaped here. A null value gives `<tag/>`, while an empty string gives
// `<tag></tag>`.
int srm_xml_element_add(FILE* fp, const char* tag, const char* value) {
    if (!fp) return lcom_putlog(SRM_TRACE, "srm_xml_element_add error fp is NULL"), -1;
    if (!tag) return lcom_putlog(SRM_TRACE, "srm_xml_element_add error tag is NULL"), -1;
    if (value) {
        if (!put(fp, std::string("<") + tag + ">" + value + "</" + tag + ">"))
            return lcom_putlog(SRM_TRACE, "srm_xml_element_add error [%s]", value), -1;
    } else if (!put(fp, std::string("<") + tag + "/>")) {
        return lcom_putlog(SRM_TRACE, "srm_xml_element_add error [%s ; %s]", tag, ""), -1;
    }
    return 0;
}

int srm_xml_element_none(FILE* fp, const char* tag) {
    if (!fp) return lcom_putlog(SRM_TRACE, "srm_xml_element_none error fp is NULL"), -1;
    if (!tag) return lcom_putlog(SRM_TRACE, "srm_xml_element_none error tag is NULL"), -1;
    if (!put(fp, std::string("<") + tag + "/>"))
        return lcom_putlog(SRM_TRACE, "srm_xml_element_none error [%s]", tag), -1;
    return 0;
}

// A tag too long for the buffer is cut but still terminated; with size 0 the buffer is not
// touched.
void srm_xml_endtag_str(char* buf, const char* tag, size_t size) {
    if (size) std::snprintf(buf, size, "</%s>", tag);
}

const char* srm_xml_com_flag(int value) {
    return value ? "True" : "False";
}

// Local time in a fixed-width form. Zero and negative times leave an empty string, so an unset
// time is not shown as a date in 1970.
void srm_xml_com_tick2str(time_t t, char* buf, size_t size) {
    if (!size) return;
    std::memset(buf, 0, size);
    if (t <= 0) return;
    struct tm tm {};
    localtime_r(&t, &tm);
    std::snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
// The characters XML 1.0 permits. Surrogates, 0xFFFE and 0xFFFF fall outside even when written as
// numeric references, so a decoded value is tested before it is used.
bool xml_char(uint32_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
           (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}
}  // namespace

// Called with a null pointer for the first allocation as well. The memory is released with
// std::free, so a replacement has to return blocks which that accepts.
void* (*srm_xml_realloc)(void*, size_t) = std::realloc;

namespace {
// The escaped text being built: a buffer that grows in proportion to what is left of the
// input, as the reports' readers have always seen it sized.
class Escaped {
  public:
    // A failed first allocation leaves the object without a buffer; the caller has to test it as a
    // bool before the first add.
    explicit Escaped(size_t input) : input_(input) {
        buf_ = static_cast<char*>(srm_xml_realloc(nullptr, kFirst));
        if (!buf_) {
            lcom_putlog(SRM_ERROR, "malloc(3) fail. [%s].", "srm_xml_com_EncodeStrings");
            srm_event(sra_ev::nomem.id, "srm_xml_com_EncodeStrings");
            return;
        }
        // The zero fill is what ends the string: add() copies pieces without a terminator.
        std::memset(buf_, 0, kFirst);
        size_ = kFirst;
    }
    ~Escaped() { std::free(buf_); }
    Escaped(const Escaped&) = delete;
    Escaped& operator=(const Escaped&) = delete;

    explicit operator bool() const { return buf_ != nullptr; }
    // Appends a piece after `consumed` input bytes; false (reported) when the buffer could
    // not grow.
    bool add(std::string_view piece, size_t consumed) {
        // After the loop the piece fits with 20 zero bytes to spare, so the text stays terminated
        // whatever is added last.
        while (size_ - used_ < piece.size() + kSlack) {
            // Buffer bytes per input byte so far, rounded up. With 10000 "&" characters, each 5
            // bytes when escaped, the first growth comes at consumed = 815: (4096 + 814) / 815 =
            // 6, and grown = 4096 + 6 * 9186 = 59212, enough for all 50000 bytes. The + 1 below
            // makes the buffer grow even when no input is left.
            const size_t per_byte = (size_ + consumed - 1) / (consumed ? consumed : 1);
            const size_t grown = size_ + per_byte * (input_ - consumed + 1);
            // The result is held apart from buf_, so on failure the old block is still owned and
            // the destructor frees it.
            auto* bigger = static_cast<char*>(srm_xml_realloc(buf_, grown));
            if (!bigger) {
                lcom_putlog(SRM_ERROR, "realloc(3) fail. [%s].", "srm_xml_com_EncodeStrings");
                srm_event(sra_ev::regrow_nomem.id, "srm_xml_com_EncodeStrings");
                return false;
            }
            std::memset(bigger + size_, 0, grown - size_);
            buf_ = bigger;
            size_ = grown;
        }
        std::memcpy(buf_ + used_, piece.data(), piece.size());
        used_ += piece.size();
        return true;
    }
    // Passes ownership to the caller; the destructor then frees a null pointer, which does
    // nothing.
    char* release() {
        char* out = buf_;
        buf_ = nullptr;
        return out;
    }

  private:
    static constexpr size_t kFirst = 4096;
    static constexpr size_t kSlack = 20;
    char* buf_ = nullptr;
    size_t size_ = 0, used_ = 0;
    size_t input_;
};
}  // namespace

char* srm_xml_com_EncodeStrings(const char* text) {
    if (!text) return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t len = std::strlen(text);
    Escaped out(len);
    if (!out) return nullptr;
    char ref[16];
    for (size_t i = 0; i < len;) {
        const unsigned char c = in[i];
        std::string_view piece;
        size_t taken = 1;
        if (c == '<') {
            piece = "&lt;";
        } else if (c == '>') {
            piece = "&gt;";
        } else if (c == '&') {
            piece = "&amp;";
        } else if ((c >= 0x20 && c <= 0x7F) || c == '\t' || c == '\n') {
            // Points into the input itself, which outlives the copy made by add().
            piece = std::string_view(text + i, 1);
        } else if (c == '\r') {
            // A literal carriage return would be turned into a line feed by an XML parser; the
            // reference survives parsing.
            piece = "&#13;";
        } else if (c < 0x20) {
            // dropped: no XML 1.0 document may hold it
        } else {
            size_t n = 0;
            uint32_t v = 0;
            // The lead byte gives the sequence length and its first payload bits. For C3 A9, n is
            // 2 and v starts as 3; the next byte makes it (3 << 6) | 0x29 = 0xE9, written as
            // "&#xE9;". Bytes 0x80 to 0xBF and 0xF8 upward leave n at 0.
            if (c >= 0xC0 && c <= 0xDF) {
                n = 2, v = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3, v = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF7) {
                n = 4, v = c & 0x07;
            }
            // A sequence the end of the text cuts short is an undecodable lead byte.
            bool whole = false;
            if (n && i + n <= len) {
                for (size_t k = 1; k < n; ++k) v = (v << 6) | (in[i + k] & 0x3F);
                // ED A0 80 decodes to 0xD800, a surrogate, and is refused. Its bytes then come out
                // one by one as "&#237;&#160;&#128;".
                whole = xml_char(v);
            }
            if (whole) {
                // The longest reference, "&#x10FFFF;", has 10 characters and fits ref with its
                // terminator.
                std::snprintf(ref, sizeof ref, "&#x%X;", v);
                taken = n;
            } else {
                if (c <= 0xBF)
                    lcom_putlog(SRM_TRACE, "input not UTF-8. [%s].", "srm_xml_com_EncodeStrings");
                else
                    lcom_putlog(SRM_TRACE, "char outstr of range [%s].",
                                "srm_xml_com_EncodeStrings");
                // Only this byte is consumed, so decoding resumes at the very next one. Its value
                // is 128 to 255 here, which XML permits as a character.
                std::snprintf(ref, sizeof ref, "&#%d;", c);
            }
            piece = ref;
        }
        // A dropped control byte has an empty piece and adds nothing. The count passed is the
        // input finished before this piece, which the growth estimate divides by.
        if (!piece.empty() && !out.add(piece, i)) return nullptr;
        i += taken;
    }
    return out.release();
}

// Absent text takes the same path as an encoding failure. The result tells only whether an element
// was written, so a report goes on with the empty one.
int srm_xml_add_escaped(FILE* fp, const char* tag, const char* text, const char* who) {
    char* escaped = srm_xml_com_EncodeStrings(text);
    if (!escaped) {
        const int r = srm_xml_element_none(fp, tag);
        lcom_putlog(SRM_TRACE, "%s encode error. [%s]", who, text ? text : "");
        return r;
    }
    const int r = srm_xml_element_add(fp, tag, escaped);
    std::free(escaped);
    return r;
}

// The chain stops at the first failed write, which can leave the Header element open in the
// stream. A time of zero or less gives an empty DateTime, though TickTime still carries the low 32
// bits of the number.
int srm_xml_com_header(FILE* fp, uint32_t version, const char* host, const char* os, time_t when,
                       const char* zone) {
    char date[32];
    srm_xml_com_tick2str(when, date, sizeof date);
    const std::string v = std::to_string(version);
    const std::string tick = std::to_string(static_cast<uint32_t>(when));
    // The host name and the OS text come from outside too: one "&" in either would make
    // the whole report unreadable.
    const bool ok = srm_xml_element_start(fp, "Header") == 0 &&
                    srm_xml_element_add(fp, "Version", v.c_str()) == 0 &&
                    srm_xml_add_escaped(fp, "HostName", host, "srm_xml_com_header") == 0 &&
                    srm_xml_add_escaped(fp, "OsName", os, "srm_xml_com_header") == 0 &&
                    srm_xml_element_add(fp, "TickTime", tick.c_str()) == 0 &&
                    srm_xml_element_add(fp, "DateTime", date) == 0 &&
                    srm_xml_add_escaped(fp, "TimeZone", zone, "srm_xml_com_header") == 0 &&
                    srm_xml_element_end(fp, "Header") == 0;
    return ok ? 0 : -1;
}

namespace {

// Moves a damaged document aside under its ".bad" name and compresses it.
int set_aside(const std::string& path) {
    lcom_putlog(SRM_TRACE, "XML document is invalid. [%s]", path.c_str());
    const time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char bad[1200];
    std::snprintf(bad, sizeof bad, "%s.%04d%02d%02d%02d%02d%02d.bad", path.c_str(),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (std::rename(path.c_str(), bad) != 0) {
        // Saved at once, because the logging calls may change errno.
        const int err = errno;
        // A busy file or a lack of memory or space is only traced; other causes are logged as an
        // error and raise an event.
        if (err == EBUSY || err == ENOMEM || err == ENOSPC) {
            lcom_putlog(SRM_TRACE, "rename(2) error (errno = %d)", err);
        } else {
            lcom_putlog(SRM_ERROR, "An internal error occurred. rename(2) error (errno = %d)", err);
            srm_event(sra_ev::report_move_failed.id, std::to_string(err).c_str());
        }
        return -1;
    }
    // The original name is already free at this point, and the result of the compression does not
    // affect the caller.
    srm_util_compress(bad);
    return 0;
}

}  // namespace

// For root "Report" the tail compared is the 9 bytes of "</Report>", and body starts writing on
// its "<". Since the tag is written again after the new elements, the file never gets shorter and
// no old bytes remain behind it.
int srm_xml_append(const char* path, const char* root, const char* who,
                   const std::function<const char*(FILE*)>& body) {
    const std::string end_tag = std::string("</") + root + ">";
    FILE* fp = nullptr;
    struct stat st {};
    if (::stat(path, &st) == 0) {
        // "r+" keeps the contents and lets writes land before the end; "a" would force them after
        // the closing tag.
        fp = std::fopen(path, "r+");
        bool intact = false;
        // Seeking before the start fails, so an empty file or one shorter than the tag counts as
        // damaged.
        if (fp && std::fseek(fp, -static_cast<long>(end_tag.size()), SEEK_END) == 0) {
            std::string tail(end_tag.size(), '\0');
            if (std::fread(tail.data(), 1, tail.size(), fp) == tail.size() && tail == end_tag &&
                std::fseek(fp, -static_cast<long>(end_tag.size()), SEEK_END) == 0)
                intact = true;
        }
        if (!intact) {
            // The null pointer also selects the branch below that starts a new document.
            if (fp) std::fclose(fp);
            fp = nullptr;
            if (set_aside(path) != 0) return -1;
        }
    } else if (errno != ENOENT) {
        lcom_putlog(SRM_TRACE, "stat(2) error. [%s](errno = %d)", path, errno);
        return -1;
    }
    if (!fp) {
        fp = std::fopen(path, "w");
        if (!fp) {
            lcom_putlog(SRM_TRACE, "fopen(3) error. [%s](errno = %d)", path, errno);
            return -1;
        }
        if (srm_xml_element_top(fp) != 0) {
            lcom_putlog(SRM_TRACE, "srm_xml_element_top failed. [%s]", who);
            std::fclose(fp);
            return -1;
        }
        if (srm_xml_element_start(fp, root) != 0) {
            lcom_putlog(SRM_TRACE, "srm_xml_top_header_start failed. [%s]", who);
            std::fclose(fp);
            return -1;
        }
    }
    // Until the root is closed below, the file has no valid end. Elements left without a closing
    // tag fail the tail check of the next call, which then sets the file aside.
    if (const char* failed = body(fp)) {
        lcom_putlog(SRM_TRACE, "%s failed. [%s]", failed, who);
        std::fclose(fp);
        return -1;
    }
    if (srm_xml_element_end(fp, root) != 0) {
        lcom_putlog(SRM_TRACE, "srm_xml_top_header_end failed. [%s]", who);
        std::fclose(fp);
        return -1;
    }
    // Closing flushes what stdio still holds, so a full disk may be noticed only here.
    return std::fclose(fp) == 0 ? 0 : -1;
}
