// Document store of libmoxxml: the parsed configuration and policy documents of one
// process, their table of 128 slots, path parsing and tree walking. Not locked by itself:
// every entry point runs under the load mutex of xmllib.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "moxtrace.h"
#include "moxxml.h"
#include "xml_doc_cache.h"
#include "xml_tree.h"

struct MOXXML_XMLDOC {
    char name[1024];
    int type;     // one of xmlstore::SlotType
    int current;  // 1 for the default configuration, current for threads that did not switch
    int count;    // references
    const xmlstore::Tree* doc;
};

namespace xmlstore {

constexpr int kMaxDocs = 128;
constexpr int kPathMax = 1024;  // paths and names of 1024 characters and more give 6

enum SlotType { kFree = 0, kDefaultConfig = 1, kPathConfig = 2, kPolicy = 3 };

// One step of a path, viewing the path's own text: the path outlives its steps.
struct Element {
    std::string_view name;
    std::string_view attr;
    bool has_attr = false;
};

enum class SearchMode { kConfig, kPolicy, kEnum };

// Entry and exit of an internal function: level 16, indented by two, as every library
// of the system traces them (the exported functions trace at level 8, unindented). One
// value read passes through a dozen of these, and the library's trace is mostly closed:
// that is looked at here, before the call.
class InternalTrace {
  public:
    explicit InternalTrace(const char* func) : func_(func) {
        if (traceopened()) enter();
    }
    ~InternalTrace() {
        if (traceopened()) leave();
    }
    InternalTrace(const InternalTrace&) = delete;
    InternalTrace& operator=(const InternalTrace&) = delete;

  private:
    void enter();
    void leave();
    const char* func_;
};

// Wait between two attempts to parse a file (sleep(1)). Only programs that link the
// library's sources themselves can change it: a malformed file must not cost a fuzzer 2 s.
extern unsigned (*parse_retry_wait)(unsigned seconds);

// Install path from the link "/usr/lib/libmoxxml.so.1.0", else the default.
int get_inspath(char* buf, int size);
void internal_init(const char* inspath);
// The first of the policy directories holding "<type>.pol"; `found`, when given, takes what
// the file was at that look.
bool get_policyfile(const char* type, std::string& path, const char* charset,
                    FileId* found = nullptr);
// The parser loaded now if it was not; false when it cannot be had.
bool load_parser();
int load_policy(const char* type, const char* charset);
int unload_policy(const char* type);
int load_config(const char* path, MOXXML_XMLDOC** handle);
int unload_config(MOXXML_XMLDOC* handle);
int reload_config();
int set_current(MOXXML_XMLDOC* handle);
int get_value(const char* path, int type, void* value, int* size);
int enum_value(const char* path, char* buf, int* size);
void clear_tree();
// The calling thread's hold: the current configuration's tree, kept for the thread's reads
// until released, whatever another thread reloads meanwhile.
void hold_config();
void release_config();
bool config_held();
// The tree a read of this thread takes from configuration slot `slot`.
const Tree* config_tree(const MOXXML_XMLDOC* slot);
int loglevel();
int logsize();

// Slot helpers shared by the store's files. slots(): those that have held a document since
// the table was last cleared (every other one is free).
std::span<MOXXML_XMLDOC> slots();
MOXXML_XMLDOC* default_config();
// The calling thread's current configuration: the one it switched to, else the default.
MOXXML_XMLDOC* current_config();
bool check_load();
bool valid_handle(const MOXXML_XMLDOC* handle);

// Splits "/root/a@x/b" into steps; 0, 6 or 11.
int separate_path(const char* path, std::vector<Element>& steps);
// Walks doc along steps. Returns the node found (may be kNoNode) and sets found.
uint32_t find_path(const Tree* doc, const std::vector<Element>& steps, SearchMode mode,
                   bool& found);

}  // namespace xmlstore
