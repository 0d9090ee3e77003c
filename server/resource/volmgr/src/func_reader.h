// Reading a family's parameters: each failure logged with the field's label; the first
// one ends the reading with 9.
#pragma once

#include <cstdint>

#include "moxxml.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

struct FuncReader {
    LOGLIB_OBJ* log;
    const char* rsc;

    bool text(const char* key, char* field, int size, const char* label) const {
        const int r = volmgr_get_value(rsc, key, MOXXML_VALUE_STRING, field, size);
        if (r != 0) VM_LOG(log, 1, "%s NG(ret=0x%x)", label, r);
        return r == 0;
    }
    bool num(const char* key, int32_t* field, const char* label) const {
        const int r = volmgr_get_value(rsc, key, MOXXML_VALUE_INT, field, sizeof *field);
        if (r != 0) VM_LOG(log, 1, "%s NG(ret=0x%x)", label, r);
        return r == 0;
    }
};

// The label a failure line shows for a field.
#define FUNC_FIELD(field) #field
#define RD_TEXT(rd, key, p, field) \
    (rd).text(key, (p)->field, sizeof(p)->field, "xmllib_get_value(" FUNC_FIELD(field) ")")
#define RD_NUM(rd, key, p, field) \
    (rd).num(key, &(p)->field, "xmllib_get_value(" FUNC_FIELD(field) ")")
