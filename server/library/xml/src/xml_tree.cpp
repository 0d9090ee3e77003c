/*
 * Checks a block's sizes, offsets and links once, so that Tree's accessors can index it without
 * bounds checks, and appends a document's text to a block while keeping the head in step.
 */
#include "xml_tree.h"

#include <cstring>

namespace xmlstore {

std::unique_ptr<const Tree> Tree::from_bytes(std::string bytes) {
    if (bytes.size() < sizeof(TreeHead)) return nullptr;
    TreeHead h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.magic != kTreeMagic || h.version != kTreeVersion || h.pool == 0) return nullptr;
    // Summed in 64 bits so that large counts cannot wrap: 2 nodes, a pool of 10 and a text of 5
    // need 24 + 48 + 10 + 5 = 87 bytes.
    const uint64_t want = sizeof(TreeHead) + uint64_t{sizeof(TreeNode)} * h.nodes + h.pool + h.text;
    if (want != bytes.size()) return nullptr;
    if (h.first != kNoNode && h.first >= h.nodes) return nullptr;
    const char* pool = bytes.data() + sizeof(TreeHead) + sizeof(TreeNode) * size_t{h.nodes};
    // The last NUL ends a string begun at any pool offset, so the loop checks only offsets.
    if (pool[0] != '\0' || pool[h.pool - 1] != '\0') return nullptr;
    const auto link_ok = [&](uint32_t at, uint32_t to) {
        return to == kNoNode || (to > at && to < h.nodes);
    };
    for (uint32_t i = 0; i < h.nodes; ++i) {
        TreeNode n;
        std::memcpy(&n, bytes.data() + sizeof(TreeHead) + sizeof(TreeNode) * size_t{i}, sizeof n);
        if (n.name >= h.pool || n.text >= h.pool || n.attr > kAttrText) return nullptr;
        if (!link_ok(i, n.child) || !link_ok(i, n.next)) return nullptr;
    }
    return std::unique_ptr<const Tree>(new Tree(std::move(bytes)));
}

// The block must carry no text yet: the head's count is replaced, not added to, and from_bytes
// would refuse the size.
std::string Tree::with_text(std::string block, std::string_view text) {
    if (block.size() < sizeof(TreeHead) || text.size() >= UINT32_MAX) return block;
    TreeHead h;
    std::memcpy(&h, block.data(), sizeof h);
    h.text = static_cast<uint32_t>(text.size());
    std::memcpy(block.data(), &h, sizeof h);
    block.append(text);
    return block;
}

}  // namespace xmlstore
