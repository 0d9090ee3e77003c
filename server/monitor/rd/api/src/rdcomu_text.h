// The record text of the sample pipe: the walk over what one receive read, and the parse of
// the gathered records. Kept apart from the descriptors so that the fuzz target and the unit
// tests drive the same code as the receive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "moxrdcomu.h"

namespace rdcomu {

enum class Walk {
    done,      // the text is used up; `carry` holds a record cut by the read, if any
    bad,       // a bad record: the batch is abandoned
    no_field,  // a line without any field
};

// Walks `text` (the carry-over followed by the bytes just read) line by line, appending
// every complete record to `area`, which never grows beyond `cap` - 1 characters.
Walk walk_records(std::string_view text, std::string& carry, std::string& area, size_t cap);

// Parses the first `datanum` records of `area` into `recv`; false at the first bad one
// (records before it stay filled).
bool parse_records(std::string_view area, RDCOMU_RECV_DATA* recv, int datanum);

// The record rdcomu_trans writes for one sample.
std::string format_record(time_t datetime, double cpu, unsigned int total, unsigned int free);

}  // namespace rdcomu
