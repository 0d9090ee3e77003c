// Trees as another process left them in the install's pack: the pack's index, an entry's
// head checked against the document as it is now, then the tree block itself, and a block
// taken as valid walked along a table of paths in each search mode with every text read.
// The first byte picks an entry (0 modulo 3), the bare block (1) or a whole pack (2). The
// document's text kept after the tree is read through too.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml_store.h"
#include "xml_tree_file.h"

namespace {

const char* const kDoc = "/opt/vek/kestravion/etc/mox.conf";
const xmlstore::FileId kId{1, 2, 3, 4, 5, 6};

const char* const kPaths[] = {"/root/cluster/name", "/root/server@s1/device@0/info", "/root/server",
                              "/root/group@g1/resource@fip@f1", "/root"};

size_t walk(const xmlstore::Tree& t) {
    size_t total = 0;
    for (char ch : t.document_text()) total += static_cast<unsigned char>(ch);
    for (const char* path : kPaths) {
        std::vector<xmlstore::Element> steps;
        if (xmlstore::separate_path(path, steps) != MOX_XMLERR_SUCCESS) continue;
        for (auto mode : {xmlstore::SearchMode::kConfig, xmlstore::SearchMode::kPolicy,
                          xmlstore::SearchMode::kEnum}) {
            bool found = false;
            for (uint32_t at = xmlstore::find_path(&t, steps, mode, found); at != xmlstore::kNoNode;
                 at = t.node(at).next) {
                const xmlstore::TreeNode& n = t.node(at);
                total += std::strlen(t.text(n.name)) + std::strlen(t.text(n.text));
            }
        }
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    std::string bytes(in.begin(), in.end());
    if (pick % 3 == 2) {
        std::vector<xmlstore::TreePackEntry> index;
        size_t need = 0;
        if (!xmlstore::parse_pack_index(bytes.data(), bytes.size(), bytes.size(), index, need))
            return 0;
        for (const xmlstore::TreePackEntry& e : index) {
            if (auto tree = xmlstore::tree_of_file(bytes.substr(e.offset, e.length), kDoc, kId))
                walk(*tree);
        }
        return 0;
    }
    std::unique_ptr<const xmlstore::Tree> tree = pick % 3 == 0
                                                     ? xmlstore::tree_of_file(bytes, kDoc, kId)
                                                     : xmlstore::Tree::from_bytes(bytes);
    if (tree) walk(*tree);
    return 0;
}
