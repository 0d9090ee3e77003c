// The message and description tables, and the wording rule that turns a mirror-disk text
// into its hybrid-disk form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mdcmd {

enum : uint8_t {
    kHybrid = 1,  // hybrid commands use the derived wording
    kBare = 2,    // to stderr as it stands (the text ends with its line break)
    kOut = 4,     // "%s" filled from the caller's strings, to stdout as it stands
};

struct MessageRow {
    int32_t code;
    uint8_t flags;
    const char* text;
};

struct DescriptRow {
    int32_t result;
    uint8_t flags;  // kHybrid only
    const char* text;
};

std::span<const MessageRow> message_rows();
std::span<const DescriptRow> descript_rows();

const MessageRow* find_message(int32_t code);

// "mirror disk" → "hybrid disk" (either case of its first letter), "mirror-alias" →
// "hybrid-alias", and command names moxmd... → moxhd...; every other word stays.
std::string hybrid_wording(std::string_view mirror_text);

}  // namespace mdcmd
