// Seeds of the configuration library's targets: look-up paths, documents, and a parsed tree
// as a bare block and as the pack the library keeps it in.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "seed_writer.h"
#include "xml_parse.h"
#include "xml_tree_file.h"

namespace seeds {

// Writes the starting inputs for three targets: xml_path, xml_document and xml_tree. The path and
// document seeds are literal text; the tree seeds come from really parsing a configuration,
// storing it through write_tree_file and reading the pack back. The leading bytes follow what each
// target expects, so a change to a target's input layout has to be repeated here.
void xml_seeds() {
    for (const char* path : {"/root/cluster/name", "/root/server@s1/device@0/info", "/root/server",
                             "/root/server@s2/parameters/x", "/root/rc/port"}) {
        for (uint8_t pick : {0, 1, 2, 3}) {
            // The first byte selects the call and the second the capacity, which the target
            // multiplies by 5: 52 gives 260 bytes.
            Bytes b{pick, 52};
            const Bytes t = text(path);
            b.insert(b.end(), t.begin(), t.end());
            // Dropping the five characters of "/root" and replacing separators makes a flat file
            // name: pick 0 with "/root/cluster/name" becomes "0_cluster_name".
            std::string name = std::to_string(pick) + std::string(path).substr(5);
            for (char& c : name)
                if (c == '/' || c == '@') c = '_';
            put("xml_path", name, b);
        }
    }
    // A string look-up of "/root" with a capacity of 0, so even the terminator does not fit.
    put("xml_path", "tiny_buffer", Bytes{0, 0, '/', 'r', 'o', 'o', 't'});
    put("xml_document", "config",
        text("<root><cluster><name>c1</name><api><port>29001</port></api></cluster>"
             "<server name=\"s1\"><priority>0</priority><device id=\"0\"><info>198.18.0.1"
             "</info></device></server><server name=\"s2\"><parameters><x>2</x></parameters>"
             "</server><group name=\"g1\"><resource name=\"fip@f1\"/></group></root>\n"));
    put("xml_document", "unterminated", text("<root><cluster><name>c1</name>"));
    put("xml_document", "entity",
        text("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
             "<root><cluster><name>&e;</name></cluster></root>"));
    put("xml_document", "empty_root", text("<root/>"));

    // A parsed configuration as a bare block (first byte 1), as the pack the library keeps it
    // in (2) and as the pack's entry for it (0), matching the target's document and look.
    const std::string conf =
        "<root><cluster><name>c1</name></cluster><!-- c --><server name=\"s1\"><device id=\"0\">"
        "<info><![CDATA[198.18.0.1]]></info></device></server><server/><group name=\"g1\">"
        "<resource name=\"fip@f1\"/></group></root>\n";
    char* block = nullptr;
    size_t size = 0;
    // When the parse gives no tree, the function ends here; the path and document seeds are
    // already written.
    if (moxxml_parse_tree(conf.data(), conf.size(), "seed", nullptr, &block, &size) !=
        MOXXML_PARSE_TREE)
        return;
    Bytes bare{1};
    bare.insert(bare.end(), block, block + size);
    put("xml_tree", "block", bare);
    // The tree gets its own copy of the bytes, so the parser's block can be freed right after.
    auto tree = xmlstore::Tree::from_bytes(std::string(block, size));
    std::free(block);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "fuzz-seeds-tree";
    // A folder left by an earlier run is removed first, so that the pack holds this one document
    // and nothing older.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    xmlstore::set_tree_dir(dir);
    xmlstore::write_tree_file("/opt/vek/kestravion/etc/mox.conf", {1, 2, 3, 4, 5, 6}, *tree);
    std::ifstream in(dir / "pack", std::ios::binary);
    const std::string pack{std::istreambuf_iterator<char>(in), {}};
    Bytes whole{2};
    whole.insert(whole.end(), pack.begin(), pack.end());
    put("xml_tree", "pack", whole);
    std::vector<xmlstore::TreePackEntry> index;
    size_t need = 0;
    // Without a readable index no entry seed is written. An accepted index names only entries
    // inside the file, which keeps the ranges below within pack.
    if (xmlstore::parse_pack_index(pack.data(), pack.size(), pack.size(), index, need)) {
        for (const xmlstore::TreePackEntry& e : index) {
            Bytes entry{0};
            entry.insert(entry.end(), pack.begin() + long(e.offset),
                         pack.begin() + long(e.offset + e.length));
            put("xml_tree", "file", entry);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace seeds
