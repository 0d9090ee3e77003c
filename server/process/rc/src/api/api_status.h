// What the status requests share: the per-server table with each entry at its server's id,
// the state of an object asked of one server, and the interconnect colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rcapi {

// Fills the entry (its MOX_NAME already set) of server `srv` with id `id`.
using FillEntry = std::function<void(const std::string& srv, int id, char* entry)>;

// Allocates head + n * stride bytes for the n configured servers and fills each server's
// entry at head + id * stride. RC_ERROR_XML for an id outside the table or used twice.
int server_table(size_t head, size_t stride, const FillEntry& fill, void** out, int* outsize,
                 int* n);

// One server's answer about an object: its node state (9 when unreadable), and, unless it
// is down or unreadable, the value it answered over talk.
struct Asked {
    int nodestat = 9;
    bool answered = false;
    uint32_t value = 0;
    // The table's entry: 9 unreadable or silent, 2 down, else the answer.
    uint32_t state() const { return nodestat == 2 ? 2u : answered ? value : 9u; }
};
Asked ask_state(const std::string& srv, int subcode, const char* name, const char* type);

// An interconnect path as the colour rule sees it.
struct IcPath {
    bool nodestat_ok;
    int nodestat;
    uint32_t icstat;
};
uint32_t ic_color(const std::vector<IcPath>& paths);

}  // namespace rcapi

namespace rcapi {
// Colour of a network-partition resource: over every server's entry, or (`over_all`
// false) from this server's entry at `local` alone.
uint32_t np_color(const std::vector<uint32_t>& stats, int local, bool over_all);
}  // namespace rcapi
