// The outside notification library's event record and the checks every record it filled
// goes through before a field is read: the one gate for that library's input.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the outside library's event record: exchanged with it as 1240 bytes, host order ----
struct vulo_event_info {
    uint32_t seq_num;
    int32_t event_time;
    char vir_name[128];
    uint32_t v_type;
    uint32_t v_status;
    uint32_t action;
    char target_name[64];
    uint32_t final_action;
    char event_msg[1024];
};
using vulo_event_info_t = vulo_event_info;
static_assert(sizeof(vulo_event_info) == 1240);
static_assert(offsetof(vulo_event_info, vir_name) == 8);
static_assert(offsetof(vulo_event_info, v_type) == 136);
static_assert(offsetof(vulo_event_info, target_name) == 148);
static_assert(offsetof(vulo_event_info, final_action) == 212);
static_assert(offsetof(vulo_event_info, event_msg) == 216);

// Each text field of a record from the outside library cut at its last byte.
void mm_vulo_terminate(vulo_event_info_t* info);
// The message text as it is stored and logged: at most 1023 characters, line feeds as
// spaces, no white space before or after.
void mm_vulo_clean_message(char* msg);
// Whether an event with sequence number `cur` comes before the last accepted `last`: by
// at most 65534 below it; a larger distance is a counter that wrapped.
bool mm_seq_is_older(uint32_t cur, uint32_t last);
