// Paths of the form "/root/step/step@value/...": parsing into steps and walking a tree.
// A step with "@value" matches the element whose first attribute (of any name) has that
// text; policies are walked with the values ignored, so a policy's single template
// element answers for every named object.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "moxtrace.h"
#include "xml_store.h"

namespace xmlstore {
namespace {

// A step as long as the buffers callers of the library size for names and values is refused.
bool fits(std::string_view text, size_t cap) {
    if (text.size() + 1 > cap) {
        trace4(8, __FILE__, __LINE__, __func__, "element is more than %d(len=%d).", int(cap),
               int(text.size() + 1));
        return false;
    }
    return true;
}

const char* first_attr_text(const Tree& doc, const TreeNode& node) {
    if (node.attr == kNoAttr) return nullptr;
    return node.attr == kAttrText ? doc.text(node.text) : "";
}

// Whether the NUL-terminated `text` is `want`, without measuring `text` first. Most of the
// siblings a step passes differ in their first letter: that is looked at before the call.
bool same_text(const char* text, std::string_view want) {
    if (want.empty()) return text[0] == '\0';
    return text[0] == want[0] && std::strncmp(text + 1, want.data() + 1, want.size() - 1) == 0 &&
           text[want.size()] == '\0';
}

bool matches(const Tree& doc, const TreeNode& node, const Element& step, bool use_attr) {
    if (node.type != kElementNode) return false;
    if (!same_text(doc.text(node.name), step.name)) return false;
    if (!use_attr || !step.has_attr) return true;
    const char* text = first_attr_text(doc, node);
    return text && same_text(text, step.attr);
}

}  // namespace

int separate_path(const char* path, std::vector<Element>& steps) {
    InternalTrace trace_call(__func__);
    std::string_view p(path);
    if (p.empty() || p.size() >= size_t(kPathMax) || p.front() != '/')
        return MOX_XMLERR_INVALID_PATH;
    steps.clear();
    p.remove_prefix(1);
    // One allocation for all steps: every value read parses one path.
    steps.reserve(size_t(std::count(p.begin(), p.end(), '/')) + 1);
    while (true) {
        size_t end = p.find('/');
        std::string_view step = p.substr(0, end);
        Element e;
        size_t at = step.find('@');
        e.name = step.substr(0, at);
        if (!fits(e.name, MOXXML_ELEMENT_NAME_LEN)) return MOX_XMLERR_TOOLONG_ELEMENT;
        if (at != std::string_view::npos) {
            e.attr = step.substr(at + 1);
            if (e.attr.find('@') != std::string_view::npos) return MOX_XMLERR_INVALID_PATH;
            if (!fits(e.attr, MOXXML_ELEMENT_ATTR_LEN)) return MOX_XMLERR_TOOLONG_ELEMENT;
            e.has_attr = true;
        }
        steps.push_back(e);
        if (end == std::string_view::npos) break;
        p.remove_prefix(end + 1);
    }
    return MOX_XMLERR_SUCCESS;
}

uint32_t find_path(const Tree* doc, const std::vector<Element>& steps, SearchMode mode,
                   bool& found) {
    InternalTrace trace_call(__func__);
    found = false;
    if (!doc) return kNoNode;
    const bool use_attr = mode != SearchMode::kPolicy;
    uint32_t node = doc->first();
    for (size_t i = 0; i < steps.size(); ++i) {
        uint32_t match = node;
        while (match != kNoNode && !matches(*doc, doc->node(match), steps[i], use_attr))
            match = doc->node(match).next;
        if (match == kNoNode) return kNoNode;
        if (i + 1 == steps.size()) {
            found = true;
            return mode == SearchMode::kEnum ? match : doc->node(match).child;
        }
        node = doc->node(match).child;
        if (node == kNoNode) return kNoNode;
    }
    return kNoNode;
}

}  // namespace xmlstore
