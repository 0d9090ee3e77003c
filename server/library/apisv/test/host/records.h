// API records (moxapi.h's structs, host order) built from their fields by name, for the
// "rec" output kind of the host scripts and for tests that build the same records in
// other languages (`moxapisv_host --layouts`). Offsets and sizes come from the structs
// themselves, so a fixture names values and never restates a layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RecordField {
    const char* name;
    size_t offset;
    size_t size;
    char type;    // 'i' signed integer, 'u' unsigned integer, 's' text, 'r' nested records
    size_t elem;  // a text's element size: size for one text, M for a list char[N][M]
};

struct RecordLayout {
    const char* kind;
    size_t size;
    std::vector<RecordField> fields;
};

const std::vector<RecordLayout>& record_layouts();
const RecordLayout* find_record_layout(const std::string& kind);

// Builds the output of a "rec" rule from its items; returns an error text, empty on
// success.
std::string build_records(const std::vector<std::string>& items, std::vector<uint8_t>* out);

// Every layout as one JSON object: {"KIND": {"size": N, "fields": [[name, offset, size,
// type, elem], ...]}, ...}.
std::string record_layouts_json();
