// The database monitors' texts from outside: values the server sends back (read as
// numbers), the settings spliced into SQL (table and engine, which must be identifiers),
// the ignore list, and the PostgreSQL connection-string values. A quoted value, read as
// libpq reads one, gives back exactly the setting and nothing after it; an accepted
// identifier holds nothing that could end or extend a statement.
#include <cstring>
#include <string>

#include "dbframe.h"
#include "psqlw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string text = in.substr(0, in.find('\0'));
    dba_number(text.c_str());
    int codes[DBA_IGNORE_CODES + 1];
    codes[DBA_IGNORE_CODES] = 0x5a5a5a5a;
    dba_parse_ignore_codes(text.c_str(), codes);
    if (codes[DBA_IGNORE_CODES] != 0x5a5a5a5a) __builtin_trap();

    for (int schema = 0; schema < 2; ++schema) {
        if (!dba_is_identifier(text.c_str(), schema)) continue;
        if (text.empty() || (text[0] >= '0' && text[0] <= '9')) __builtin_trap();
        for (char c : text)
            if (std::strchr(" ;'\"()-/*\\\t\n\r", c) != nullptr) __builtin_trap();
    }

    const std::string q = psqlw_quoted(text.c_str());
    if (q.size() < 2 || q.front() != '\'') __builtin_trap();
    std::string back;
    size_t i = 1;
    for (; i < q.size() && q[i] != '\''; ++i) {
        if (q[i] == '\\') ++i;
        if (i < q.size()) back += q[i];
    }
    if (back != text || i != q.size() - 1) __builtin_trap();
    return 0;
}
