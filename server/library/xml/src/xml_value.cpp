// Value lookup and enumeration: the current configuration answers first, then the
// policies in slot order. A value is copied out, so no caller ever holds a pointer into a
// tree that a reload may free.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "moxtrace.h"
#include "xml_store.h"

namespace xmlstore {
namespace {

// Resolves a path to one value or to a list of entries. get_value and enum_value both split the
// path with parse_steps and let find_path walk a tree; get_value then passes the node through
// node_text, trim_spaces and make_value, while enum_value walks the siblings itself. The size
// argument is capacity on the way in and the bytes needed on the way out. Nothing here takes a
// lock, so the caller must keep the trees from changing for the whole call, as xmllib.cpp does
// with g_loadmutex.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A missing tree, a missing node or a node that is neither text nor CDATA yields an empty view,
// which make_value turns into "" or 0 rather than an error. The cut at 1023 bytes comes before the
// trimming, so leading spaces use up part of it.
std::string_view node_text(const Tree* doc, uint32_t at) {
    if (!doc || at == kNoNode) return {};
    const TreeNode& node = doc->node(at);
    if (node.type != kTextNode && node.type != kCdataNode) return {};
    std::string_view text(doc->text(node.text));
    return text.substr(0, 1023);
}

int make_value(std::string_view text, int type, void* value, int* size) {
    InternalTrace trace_call(__func__);
    if (type == MOXXML_VALUE_STRING) {
        const int needed = int(text.size()) + 1;
        // The terminator counts: "abc" needs 4 bytes, and a capacity of 3 returns the error with
        // *size set to 4, ready for a second call.
        if (unsigned(*size) < unsigned(needed)) {
            *size = needed;
            return MOX_XMLERR_NOTENOUGH_SIZE;
        }
        if (!text.empty()) std::memcpy(value, text.data(), text.size());
        static_cast<char*>(value)[text.size()] = '\0';
        *size = needed;
        return MOX_XMLERR_SUCCESS;
    }
    if (type == MOXXML_VALUE_INT) {
        if (unsigned(*size) < 4) {
            *size = 4;
            return MOX_XMLERR_NOTENOUGH_SIZE;
        }
        *size = 4;
        int32_t number = 0;
        if (!text.empty()) {
            // strtoll needs a terminated string, and the trimmed view may end before the tree's
            // own text does.
            std::string copy(text);
            char* end = nullptr;
            errno = 0;
            // Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8. Empty text
            // never gets here and stays 0.
            long long v = std::strtoll(copy.c_str(), &end, 0);
            // A number outside 32 bits is refused rather than silently clipped.
            if (end == copy.c_str() || *end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
                return MOX_XMLERR_INVALID_CONTENTS;
            number = int32_t(v);
        }
        std::memcpy(value, &number, sizeof number);
        return MOX_XMLERR_SUCCESS;
    }
    trace4(1, __FILE__, __LINE__, __func__, "invalid type(%d).", type);
    return MOX_XMLERR_OTHER;
}

int parse_steps(const char* path, std::vector<Element>& steps) {
    InternalTrace trace_call(__func__);
    int rc = separate_path(path, steps);
    // Only the too-long element keeps its own code; other parse failures are folded into the
    // invalid path code.
    if (rc == MOX_XMLERR_TOOLONG_ELEMENT) return rc;
    if (rc != MOX_XMLERR_SUCCESS) return MOX_XMLERR_INVALID_PATH;
    if (steps.empty()) {
        trace4(1, __FILE__, __LINE__, __func__, "invalid path? num = 0.");
        return MOX_XMLERR_INVALID_PATH;
    }
    return MOX_XMLERR_SUCCESS;
}

}  // namespace

int get_value(const char* path, int type, void* value, int* size) {
    InternalTrace trace_call(__func__);
    if (!path || !size) return MOX_XMLERR_OTHER;
    if (!check_load()) {
        trace4(2, __FILE__, __LINE__, __func__, "not load.");
        return MOX_XMLERR_NOT_LOAD;
    }
    // A null value asks for the size alone. With a capacity of 0, make_value takes its too-small
    // branch before it would write through the pointer.
    if (!value) *size = 0;
    std::vector<Element> steps;
    if (int rc = parse_steps(path, steps); rc != MOX_XMLERR_SUCCESS) return rc;

    bool found = false;
    const Tree* doc = nullptr;
    uint32_t node = kNoNode;
    if (MOXXML_XMLDOC* cur = current_config()) {
        doc = config_tree(cur);
        node = find_path(doc, steps, SearchMode::kConfig, found);
    }
    if (!found) {
        for (MOXXML_XMLDOC& s : slots()) {
            // Testing before doc is reassigned keeps doc on the tree that node belongs to; a node
            // number means nothing in another tree.
            if (found) break;
            if (s.type != kPolicy) continue;
            doc = s.doc;
            node = find_path(doc, steps, SearchMode::kPolicy, found);
        }
    }
    if (!found) {
        trace4(2, __FILE__, __LINE__, __func__, "not exist(%s)", path);
        return MOX_XMLERR_NOTEXIST_PATH;
    }
    int rc = make_value(trim_spaces(node_text(doc, node)), type, value, size);
    // A size query ends in NOTENOUGH_SIZE by design, so it is traced at 8 instead of 2.
    if (rc != MOX_XMLERR_SUCCESS)
        trace4(value ? 2 : 8, __FILE__, __LINE__, __func__, "make value failed(%d).", rc);
    return rc;
}

int enum_value(const char* path, char* buf, int* size) {
    InternalTrace trace_call(__func__);
    if (!path || !size) return MOX_XMLERR_OTHER;
    MOXXML_XMLDOC* cur = current_config();
    if (!cur) {
        trace4(2, __FILE__, __LINE__, __func__, "not load.");
        return MOX_XMLERR_NOT_LOAD;
    }
    if (!buf) *size = 0;
    std::vector<Element> steps;
    if (int rc = parse_steps(path, steps); rc != MOX_XMLERR_SUCCESS) return rc;
    bool found = false;
    const Tree* doc = config_tree(cur);
    const uint32_t first = find_path(doc, steps, SearchMode::kEnum, found);
    if (first == kNoNode) {
        trace4(2, __FILE__, __LINE__, __func__, "not exist(%s)", path);
        return MOX_XMLERR_NOTEXIST_PATH;
    }
    const char* const name = doc->text(doc->node(first).name);
    unsigned room = buf ? unsigned(*size) : 0;
    int count = 0;
    int rc = MOX_XMLERR_SUCCESS;
    // The walk starts at the first match and goes forward only, counting sibling elements of the
    // same name that carry kAttrText.
    for (uint32_t at = first; at != kNoNode; at = doc->node(at).next) {
        const TreeNode& n = doc->node(at);
        if (n.type != kElementNode || std::strcmp(doc->text(n.name), name) != 0) continue;
        if (n.attr != kAttrText) continue;
        std::string_view text(doc->text(n.text));
        text = trim_spaces(text.substr(0, MOXXML_ENUM_ENTRY_LEN - 1));
        if (room >= MOXXML_ENUM_ENTRY_LEN) {
            char* entry = buf + count * MOXXML_ENUM_ENTRY_LEN;
            std::memset(entry, 0, MOXXML_ENUM_ENTRY_LEN);
            if (!text.empty()) std::memcpy(entry, text.data(), text.size());
            room -= MOXXML_ENUM_ENTRY_LEN;
        } else {
            // Counting goes on once the room is used up: with space for two of five entries, two
            // are written and *size reports all five.
            rc = MOX_XMLERR_NOTENOUGH_SIZE;
        }
        ++count;
    }
    *size = count * MOXXML_ENUM_ENTRY_LEN;
    if (count == 0) return MOX_XMLERR_NOTEXIST_PATH;
    return rc;
}

}  // namespace xmlstore
