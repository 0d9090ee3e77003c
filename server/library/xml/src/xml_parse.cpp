// The parser plug-in: a document's text through libxml2, handed back as a tree block.
// libmoxxml loads it on its first parse, so a program whose documents all come from the
// tree cache never maps libxml2 and what it pulls in.
#include <libxml/parser.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml_parse.h"
#include "xml_tree.h"

namespace {

thread_local void (*t_report)(const char* line) = nullptr;

__attribute__((format(printf, 2, 3))) void err_handler(void*, const char* msg, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, msg);
    std::vsnprintf(line, sizeof line, msg, ap);
    va_end(ap);
    if (t_report != nullptr) t_report(line);
}

class Builder {
  public:
    Builder() { pool_.push_back('\0'); }

    // Nodes in document order: a node's children come right after it, its next sibling
    // after all of them, so every link points forward.
    uint32_t add_list(xmlNodePtr n) {
        uint32_t first = xmlstore::kNoNode, prev = xmlstore::kNoNode;
        for (; n != nullptr; n = n->next) {
            const uint32_t at = add(n);
            if (prev == xmlstore::kNoNode)
                first = at;
            else
                nodes_[prev].next = at;
            prev = at;
        }
        return first;
    }

    std::string finish(uint32_t first) const {
        xmlstore::TreeHead h{xmlstore::kTreeMagic,
                             xmlstore::kTreeVersion,
                             static_cast<uint32_t>(nodes_.size()),
                             static_cast<uint32_t>(pool_.size()),
                             first,
                             0};
        std::string out(reinterpret_cast<const char*>(&h), sizeof h);
        out.append(reinterpret_cast<const char*>(nodes_.data()),
                   nodes_.size() * sizeof(xmlstore::TreeNode));
        out.append(pool_);
        return out;
    }

    bool too_big() const {
        return nodes_.size() >= UINT32_MAX / 2 || pool_.size() >= UINT32_MAX / 2;
    }

  private:
    uint32_t text(const xmlChar* s) {
        if (s == nullptr || *s == 0) return 0;
        const auto at = static_cast<uint32_t>(pool_.size());
        pool_.append(reinterpret_cast<const char*>(s));
        pool_.push_back('\0');
        return at;
    }

    uint32_t add(xmlNodePtr n) {
        const auto at = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({static_cast<uint32_t>(n->type), 0, 0, xmlstore::kNoAttr,
                          xmlstore::kNoNode, xmlstore::kNoNode});
        if (n->type == XML_ELEMENT_NODE) {
            const uint32_t name = text(n->name);
            uint32_t attr = xmlstore::kNoAttr, value = 0;
            if (xmlAttrPtr a = n->properties; a != nullptr) {
                const bool has_text = a->children != nullptr && a->children->content != nullptr;
                attr = has_text ? xmlstore::kAttrText : xmlstore::kAttrWithoutText;
                if (has_text) value = text(a->children->content);
            }
            // Only an element's children are walked: an entity reference's would lead
            // into the entity's declaration.
            const uint32_t child = add_list(n->children);
            xmlstore::TreeNode& me = nodes_[at];
            me.name = name;
            me.attr = attr;
            me.text = value;
            me.child = child;
        } else if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            const uint32_t content = text(n->content);
            nodes_[at].text = content;
        }
        return at;
    }

    std::vector<xmlstore::TreeNode> nodes_;
    std::string pool_;
};

}  // namespace

MOX_API int moxxml_parse_tree(const char* text, size_t len, const char* name,
                              void (*report)(const char* line), char** tree, size_t* size) {
    *tree = nullptr;
    *size = 0;
    xmlInitParser();
    xmlGenericErrorFunc saved = xmlGenericError;
    void* saved_ctx = xmlGenericErrorContext;
    t_report = report;
    xmlSetGenericErrorFunc(nullptr, err_handler);
    // Configurations arrive from peers: no network, no external entities or DTDs. The name
    // is the document's, as a parse of the file itself would give; a file that could not
    // be read goes to the parser by name, which reports why.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;
    xmlDocPtr doc = text != nullptr && len <= size_t{INT_MAX}
                        ? xmlReadMemory(text, static_cast<int>(len), name, nullptr, kOptions)
                        : xmlReadFile(name, nullptr, kOptions);
    xmlSetGenericErrorFunc(saved_ctx, saved);
    t_report = nullptr;
    if (doc == nullptr) return MOXXML_PARSE_REFUSED;
    if (doc->children == nullptr) {
        xmlFreeDoc(doc);
        return MOXXML_PARSE_EMPTY;
    }
    Builder b;
    const uint32_t first = b.add_list(doc->children);
    xmlFreeDoc(doc);
    if (b.too_big()) return MOXXML_PARSE_REFUSED;
    const std::string bytes = b.finish(first);
    *tree = static_cast<char*>(std::malloc(bytes.size()));
    if (*tree == nullptr) return MOXXML_PARSE_REFUSED;
    std::memcpy(*tree, bytes.data(), bytes.size());
    *size = bytes.size();
    return MOXXML_PARSE_TREE;
}
