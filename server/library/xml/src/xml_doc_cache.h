// Parsed documents of one process, shared by every load of the same file: the store's
// slots, and so every library that reads settings through libmoxxml, take their tree
// from here. A file is parsed again only when it changed on disk (device, inode, size,
// change and modification times) or on an explicit reload. Runs under the store's load
// mutex like the rest of the store. Trees outlive the library's last term: the log and
// event settings are read by an init-load-term round per module opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "xml_tree.h"

namespace xmlstore {

// What a file was when it was looked at.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    // A file changed within the clock tick of this look can change again without its
    // times moving: such a tree is never reused.
    int64_t looked_ns = 0;
    mode_t mode = 0;  // its permission bits, which a copy of its text must not exceed
};

// Stats path; false when it cannot be.
bool file_id(const char* path, FileId& id);

// The cached tree of path when the file is still the one it was parsed from (counted as
// one more user), else null.
const Tree* cached_doc(const char* path, const FileId& id);

// The cached tree of path when it was parsed from exactly `text` (counted as one more
// user), else null. The entry is known by `id` from now on; `moved` tells whether that is
// another look than the one it was kept with.
const Tree* same_text_doc(const char* path, const FileId& id, std::string_view text, bool& moved);

// Takes a fresh tree of path, parsed from the file `id` describes, with one user.
void keep_doc(const char* path, const FileId& id, const Tree* doc);

// A file that no attempt could parse, with the parser's message, kept when a look at it
// now finds it still the file of the look before the attempts (`before`): while it stays
// so, a load of it fails at once. Each load of a broken mox.conf would otherwise cost its
// retries again, and a program reads the configuration many times at start-up (the log
// and event settings among them).
void keep_refusal(const char* path, const FileId& before, std::string message);
// The message of the refusal of path when the file is still the one refused, else null.
const std::string* known_refusal(const char* path, const FileId& id);
// One user more of a tree handed out before (or of one its owner alone holds, which from
// now on is freed with its last user as a retired tree is).
void retain_doc(const Tree* doc);

// One user less. A tree stays cached while its file is unchanged; one that a newer parse
// replaced is freed with its last user.
void release_doc(const Tree* doc);

}  // namespace xmlstore
