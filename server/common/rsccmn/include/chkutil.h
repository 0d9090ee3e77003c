// Table-driven checks of a resource's settings in a configuration being applied: text
// properties (common and per-server values) handed to check functions, and integer
// parameters held against the ranges of the "fip" policy's parameter definitions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

struct property {
    const char* name;         // display name
    int type;                 // 0 text, 1 integer
    int size;                 // value buffer size
    const char* commonpath;   // format with the resource name
    const char* specialpath;  // format with the resource and a server name, or null
    int (*commoncheckfunc)(const char* value);
    int (*specialcheckfunc)(const char* value);
    int required;  // a missing per-server value is checked as empty on a multi-server cluster
};

struct numeric_param {
    const char* name;   // display name
    const char* path;   // format with the resource name
    const char* index;  // the range definition in the policy, or null for 0 to 1
};

// 0 all valid, 1 a check failed, 99 a value could not be read.
int check_properties(const char* rscname, const property* table, int count);
int check_numeric_values(const char* rscname, const numeric_param* table, int count, int msgno);

// A configuration path pattern with its "%s" places filled in order; the pattern is never
// used as a format.
std::string chk_fill_path(std::string_view pattern, std::initializer_list<const char*> values);
