// Trees of the install's own documents (the default configuration and the policies) kept
// on disk, so that the next process to load an unchanged document takes the tree as the
// last parse left it. All of them are kept in one file of the folder, the pack, so that a
// command's dozen documents cost it one open and a read each. The pack is trusted only
// when it and its folder are root's or this user's and nobody else can write them;
// anything else, or an entry that does not match the document's file as it is now, is
// passed over and the document parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xml_doc_cache.h"
#include "xml_tree.h"

namespace xmlstore {

// The head of a document's entry in the pack, followed by the document's path and the tree
// block.
struct TreeFileHead {
    char magic[8];
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    uint32_t path_len;
    uint32_t tree_len;
    uint64_t sum;  // block_sum over the path, then over the tree block
};
static_assert(sizeof(TreeFileHead) == 64 && offsetof(TreeFileHead, sum) == 56);

// The pack: this head, `count` index entries, then the entries themselves.
struct TreePackHead {
    char magic[8];
    uint32_t count;
    uint32_t reserved;
    uint64_t sum;  // block_sum over the index
};
static_assert(sizeof(TreePackHead) == 24 && offsetof(TreePackHead, sum) == 16);

struct TreePackEntry {
    uint64_t path_hash;  // FNV-1a of the document's path
    uint64_t offset;     // of its TreeFileHead, from the start of the pack
    uint32_t length;     // head, path and tree block
    uint32_t mode;       // the document's permission bits when it was kept
};
static_assert(sizeof(TreePackEntry) == 24 && offsetof(TreePackEntry, mode) == 20);

// The index of a pack file of `file_size` bytes whose first bytes are `data`; false when
// they are no pack, or name an entry outside the file. `need` is set to the bytes the
// index needs when `data` holds fewer (and false returned).
bool parse_pack_index(const char* data, size_t size, uint64_t file_size,
                      std::vector<TreePackEntry>& index, size_t& need);

// FNV-1a of a document's path, as the index keeps it.
uint64_t pack_path_hash(const char* path);

// The folder of the tree files; empty turns them off.
void set_tree_dir(std::string dir);

// The tree the pack holds for the document at `path` as `id` found it, or null.
std::unique_ptr<const Tree> read_tree_file(const char* path, const FileId& id);

// Keeps `tree`, parsed from `path` as `id` found it, in the pack for the next process. The
// pack is readable by no one who cannot read every document it holds. Nothing is kept for
// a file changed within the clock tick of the look: it may change again unseen.
void write_tree_file(const char* path, const FileId& id, const Tree& tree);

// The tree of an entry's bytes when they describe `path` as `id` found it, else null.
std::unique_ptr<const Tree> tree_of_file(std::string bytes, const char* path, const FileId& id);

}  // namespace xmlstore
