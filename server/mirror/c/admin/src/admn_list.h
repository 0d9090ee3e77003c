// The library's lists read from the function library in two steps.
#pragma once

#include <cstdlib>

#include "admn_log.h"
#include "mdadmn.h"

namespace mdadmn {

// A list of the function library asked twice: for its size (the "buffer too small" answer
// counts), then into a zeroed buffer of that size; the caller frees it.
template <typename List, typename Read>
BOOL sized_list(List** out, Read read, const char* what, int* lpErrCode) {
    if (out == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *out = nullptr;
    int size = 0, code = 0;
    if ((!read(nullptr, &size, &code) && code != MDFUNC_ERR_LIST_SIZE) || size <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s size<%d> error<0x%x>", what, size, code);
        set_code(lpErrCode, 0x230012);
        return FALSE;
    }
    auto* list = static_cast<List*>(std::calloc(1, static_cast<size_t>(size)));
    if (list == nullptr) {
        set_code(lpErrCode, 0x230002);
        return FALSE;
    }
    if (!read(list, &size, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s error<0x%x>", what, code);
        std::free(list);
        set_code(lpErrCode, 0x230012);
        return FALSE;
    }
    *out = list;
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // namespace mdadmn
