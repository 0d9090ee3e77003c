// Trees of the install's own documents (the default configuration and the policies) kept
// on disk, so that the next process to load an unchanged document takes the tree as the
// last parse left it. A file is trusted only when it and its folder are root's or this
// user's and nobody else can write them; anything else, or anything that does not match
// the document's file as it is now, is passed over and the document parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xml_doc_cache.h"
#include "xml_tree.h"

namespace xmlstore {

// The head of a tree file, followed by the document's path and the tree block.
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

// The folder of the tree files; empty turns them off.
void set_tree_dir(std::string dir);

// The tree a tree file holds for the document at `path` as `id` found it, or null.
std::unique_ptr<const Tree> read_tree_file(const char* path, const FileId& id);

// Keeps `tree`, parsed from `path` as `id` found it, for the next process, readable by
// whom the document is. Nothing is kept for a file changed within the clock tick of the
// look: it may change again unseen.
void write_tree_file(const char* path, const FileId& id, const Tree& tree);

// The tree of a tree file's bytes when they describe `path` as `id` found it, else null.
std::unique_ptr<const Tree> tree_of_file(std::string bytes, const char* path, const FileId& id);

}  // namespace xmlstore
