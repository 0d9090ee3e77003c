// A parsed document as the store walks it: its nodes in document order with their texts, in
// one block of bytes. The parser plug-in builds the block, the store reads it in place, and
// the tree cache keeps it on disk as it is, so a process that finds a document unchanged
// since another parsed it needs neither the parser nor libxml2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace xmlstore {

constexpr uint32_t kNoNode = 0xffffffffu;

// The parser's node type numbers (libxml2's xmlElementType) for the kinds the walk tells
// apart; any other kind is kept with its number and never matched.
enum TreeNodeType : uint32_t { kElementNode = 1, kTextNode = 3, kCdataNode = 4 };

// What an element's first attribute holds.
enum TreeAttr : uint32_t { kNoAttr = 0, kAttrWithoutText = 1, kAttrText = 2 };

struct TreeNode {
    uint32_t type;
    uint32_t name;   // element: offset of its name in the text pool
    uint32_t text;   // text or CDATA: its content; element: its first attribute's text
    uint32_t attr;   // element: a TreeAttr
    uint32_t child;  // first child (elements only), or kNoNode
    uint32_t next;   // next sibling, or kNoNode
};
static_assert(sizeof(TreeNode) == 24 && offsetof(TreeNode, next) == 20);

// The block: this head, `nodes` nodes, `pool` bytes of NUL-terminated texts (the first of
// them empty: offset 0 is ""), then the `text` bytes of the document the tree was parsed
// from (none when it was parsed from the file by name).
struct TreeHead {
    uint32_t magic;
    uint32_t version;
    uint32_t nodes;
    uint32_t pool;
    uint32_t first;  // the first top-level node, or kNoNode for an empty document
    uint32_t text;
};
static_assert(sizeof(TreeHead) == 24 && offsetof(TreeHead, first) == 16 &&
              offsetof(TreeHead, text) == 20);

constexpr uint32_t kTreeMagic = 0x3165726d;  // "mre1" read as little-endian bytes
constexpr uint32_t kTreeVersion = 2;

class Tree {
  public:
    // The tree a block holds, or null when the block is not a whole, well-formed tree:
    // every offset inside the pool, every link pointing forward inside the node table (so
    // no walk can loop or leave the block), the pool ending in a NUL.
    static std::unique_ptr<const Tree> from_bytes(std::string bytes);
    // A block from the parser with the text it was parsed from put after it.
    static std::string with_text(std::string block, std::string_view text);

    uint32_t first() const { return head().first; }
    const TreeNode& node(uint32_t i) const { return nodes()[i]; }
    const char* text(uint32_t offset) const { return pool() + offset; }
    const std::string& bytes() const { return bytes_; }
    // The document's text as it was parsed; empty when it is not known.
    std::string_view document_text() const {
        return std::string_view(pool() + head().pool, head().text);
    }

  private:
    explicit Tree(std::string bytes) : bytes_(std::move(bytes)) {}
    const TreeHead& head() const { return *reinterpret_cast<const TreeHead*>(bytes_.data()); }
    const TreeNode* nodes() const {
        return reinterpret_cast<const TreeNode*>(bytes_.data() + sizeof(TreeHead));
    }
    const char* pool() const {
        return bytes_.data() + sizeof(TreeHead) + sizeof(TreeNode) * size_t{head().nodes};
    }

    std::string bytes_;
};

}  // namespace xmlstore
