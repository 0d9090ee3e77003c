// A few entries, one per file path, each with the tree last parsed from it; trees a newer
// parse replaced live on in a side list until their last user lets go. Unused entries
// beyond kMaxKept are dropped oldest first, so configurations loaded from many paths do
// not pile up.
#include "xml_doc_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace xmlstore {
namespace {

constexpr size_t kMaxKept = 16;

struct Entry {
    std::string path;
    FileId id;
    const Tree* doc = nullptr;
    int users = 0;
    uint64_t last_use = 0;
};

struct Retired {
    const Tree* doc;
    int users;
};

struct Refusal {
    std::string path;
    FileId id;
    std::string message;
};

struct Cache {
    std::vector<Entry> entries;
    std::vector<Retired> retired;
    std::vector<Refusal> refusals;
    uint64_t uses = 0;
};

// Never destroyed: other libraries' exit paths may still load settings after this
// library's static objects are gone, and the trees stay reachable for leak checkers.
Cache& cache() {
    static Cache* const c = new Cache;
    return *c;
}

int64_t ns_of(const timespec& t) {
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool same_file(const FileId& a, const FileId& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

void retire(Entry& e) {
    if (e.users > 0)
        cache().retired.push_back({e.doc, e.users});
    else
        delete e.doc;
    e.doc = nullptr;
}

void trim() {
    while (cache().entries.size() > kMaxKept) {
        auto oldest = cache().entries.end();
        for (auto it = cache().entries.begin(); it != cache().entries.end(); ++it)
            if (it->users == 0 &&
                (oldest == cache().entries.end() || it->last_use < oldest->last_use))
                oldest = it;
        if (oldest == cache().entries.end()) return;
        delete oldest->doc;
        cache().entries.erase(oldest);
    }
}

}  // namespace

bool file_id(const char* path, FileId& id) {
    // File times come from the coarse clock: read it before the stat so that a change in
    // the same tick shows as "not older than the look".
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat st;
    if (stat(path, &st) != 0) return false;
    id = FileId{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim), ns_of(now)};
    id.mode = st.st_mode & 07777;
    return true;
}

const Tree* cached_doc(const char* path, const FileId& id) {
    for (Entry& e : cache().entries) {
        if (e.path != path) continue;
        const bool settled = e.id.mtime_ns < e.id.looked_ns && e.id.ctime_ns < e.id.looked_ns;
        if (!settled || !same_file(e.id, id)) return nullptr;
        ++e.users;
        e.last_use = ++cache().uses;
        return e.doc;
    }
    return nullptr;
}

const Tree* same_text_doc(const char* path, const FileId& id, std::string_view text, bool& moved) {
    moved = false;
    for (Entry& e : cache().entries) {
        if (e.path != path) continue;
        if (e.doc == nullptr || text.empty() || e.doc->document_text() != text) return nullptr;
        moved = !same_file(e.id, id);
        e.id = id;
        ++e.users;
        e.last_use = ++cache().uses;
        return e.doc;
    }
    return nullptr;
}

void keep_doc(const char* path, const FileId& id, const Tree* doc) {
    std::erase_if(cache().refusals, [&](const Refusal& r) { return r.path == path; });
    auto it = std::find_if(cache().entries.begin(), cache().entries.end(),
                           [&](const Entry& e) { return e.path == path; });
    if (it == cache().entries.end()) {
        cache().entries.push_back({path, id, doc, 1, ++cache().uses});
        trim();
        return;
    }
    retire(*it);
    it->id = id;
    it->doc = doc;
    it->users = 1;
    it->last_use = ++cache().uses;
}

void keep_refusal(const char* path, const FileId& before, std::string message) {
    auto& all = cache().refusals;
    std::erase_if(all, [&](const Refusal& r) { return r.path == path; });
    FileId id;
    if (!file_id(path, id) || !same_file(before, id)) return;
    if (all.size() >= kMaxKept) all.erase(all.begin());
    all.push_back({path, id, std::move(message)});
}

const std::string* known_refusal(const char* path, const FileId& id) {
    for (const Refusal& r : cache().refusals) {
        if (r.path != path) continue;
        const bool settled = r.id.mtime_ns < r.id.looked_ns && r.id.ctime_ns < r.id.looked_ns;
        return settled && same_file(r.id, id) ? &r.message : nullptr;
    }
    return nullptr;
}

void retain_doc(const Tree* doc) {
    if (doc == nullptr) return;
    for (Entry& e : cache().entries)
        if (e.doc == doc) {
            ++e.users;
            return;
        }
    for (Retired& r : cache().retired)
        if (r.doc == doc) {
            ++r.users;
            return;
        }
    cache().retired.push_back({doc, 2});
}

void release_doc(const Tree* doc) {
    if (doc == nullptr) return;
    for (Entry& e : cache().entries)
        if (e.doc == doc) {
            if (e.users > 0) --e.users;
            trim();
            return;
        }
    for (auto it = cache().retired.begin(); it != cache().retired.end(); ++it)
        if (it->doc == doc) {
            if (--it->users <= 0) {
                delete it->doc;
                cache().retired.erase(it);
            }
            return;
        }
    // A tree the cache never handed out is its caller's alone.
    delete doc;
}

}  // namespace xmlstore
