// Variable bindings and their list. A binding owns its name and value; a list node takes
// them over when the binding is appended, and the caller then starts its working binding
// afresh. Every copy goes through VarBindSetRawValue, the one place that meets an
// exhausted heap.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "evtrap.h"
#include "evtrap_log.h"

#define VB_LOG(level, ...) EVTRAP_LOG("src/evtrap_varbind.c", level, __VA_ARGS__)

void VarBindConstruct(EVTRAP_VAR_BIND* bind) {
    if (bind == nullptr) return;
    *bind = EVTRAP_VAR_BIND{};
}

void VarBindInitName(EVTRAP_VAR_BIND* bind) {
    if (bind == nullptr) return;
    LPBYTEARRAY().swap(bind->m_pVarName);
}

void VarBindInitValue(EVTRAP_VAR_BIND* bind) {
    if (bind == nullptr) return;
    LPBYTEARRAY().swap(bind->m_pVarValue);
    bind->m_ucVarType = 0;
    bind->m_lOption = 0;
    bind->m_dwError = 0;
}

void VarBindDestruct(EVTRAP_VAR_BIND* bind) {
    VarBindInitName(bind);
    VarBindInitValue(bind);
}

bool VarBindSetRawValue(const void* data, size_t length, LPBYTEARRAY* target) {
    if (data == nullptr || length == 0 || target == nullptr) {
        VB_LOG(1, "<M:Input parameter is NULL.>");
        return false;
    }
    try {
        const auto* p = static_cast<const uint8_t*>(data);
        target->assign(p, p + length);
    } catch (const std::bad_alloc&) {
        VB_LOG(1, "<M:Memory overflow.>");
        return false;
    }
    return true;
}

bool VarBindSetName(EVTRAP_VAR_BIND* bind, const void* data, size_t length) {
    VB_LOG(8, "<S:VarBindSetName(%p,%p,%zu)>", static_cast<void*>(bind), data, length);
    bool ok = bind != nullptr;
    if (ok) {
        VarBindInitName(bind);
        if (data != nullptr && length != 0) {
            ok = VarBindSetRawValue(data, length, &bind->m_pVarName);
        } else {
            VB_LOG(4, "<M:Clean Name.>");
        }
    }
    VB_LOG(8, "<E:VarBindSetName[%s]>", truth(ok));
    return ok;
}

namespace {

bool bytes_of(const LPBYTEARRAY& array, const uint8_t** data, size_t* length) {
    if (data == nullptr || length == nullptr) return false;
    *data = array.empty() ? nullptr : array.data();
    *length = array.size();
    return !array.empty();
}

}  // namespace

bool VarBindGetName(const EVTRAP_VAR_BIND* bind, const uint8_t** data, size_t* length) {
    if (bind == nullptr) return false;
    const bool ok = bytes_of(bind->m_pVarName, data, length);
    VB_LOG(8, "<T:VarBindGetName(%.*s, %zu)>", static_cast<int>(bind->m_pVarName.size()),
           reinterpret_cast<const char*>(bind->m_pVarName.data()), bind->m_pVarName.size());
    return ok;
}

bool VarBindGetValue(const EVTRAP_VAR_BIND* bind, const uint8_t** data, size_t* length) {
    return bind != nullptr && bytes_of(bind->m_pVarValue, data, length);
}

uint8_t VarBindGetValueType(const EVTRAP_VAR_BIND* bind) {
    return bind->m_ucVarType;
}
int32_t VarBindGetValueOption(const EVTRAP_VAR_BIND* bind) {
    return bind->m_lOption;
}

bool VarBindSetStringValue(const char* text, int /*code*/, LPBYTEARRAY* buffer) {
    if (buffer == nullptr) return false;
    buffer->clear();
    if (text == nullptr || text[0] == '\0') {
        VB_LOG(1, "<M:Set NULL data.>");
        return true;
    }
    return VarBindSetRawValue(text, std::strlen(text), buffer);
}

bool _VarBindSetValue(EVTRAP_VAR_BIND* bind, uint8_t type, const void* data, size_t length,
                      int32_t option) {
    VB_LOG(8, "<S:_VarBindSetValue(0x%02X,%p,%zu,%d)>", type, data, length, option);
    bool ok = bind != nullptr;
    if (ok) {
        VarBindInitValue(bind);
        if (data != nullptr && length != 0) {
            ok = VarBindSetRawValue(data, length, &bind->m_pVarValue);
            if (!ok) VB_LOG(1, "<M:Failed to set var-bind value.>");
        } else if (type != kTagNull && (type < 0x80 || type > 0x82)) {
            VB_LOG(2, "<M:Clean Value.>");
        }
        if (ok) {
            bind->m_ucVarType = type;
            bind->m_lOption = option;
        }
    }
    VB_LOG(8, "<E:_VarBindSetValue[%s]>", truth(ok));
    return ok;
}

namespace {

bool is_integer_type(uint8_t type) {
    return type == kTagInteger || type == 0x41 || type == 0x42 || type == kTagTimeTicks ||
           type == 0x47;
}

// A text value stored without its terminator; an empty text leaves a typed binding without
// a value, which the encoder writes as an empty item.
bool set_text_value(EVTRAP_VAR_BIND* bind, uint8_t type, const char* text, int32_t option,
                    const char* failure) {
    LPBYTEARRAY copy;
    if (!VarBindSetStringValue(text, 0, &copy)) {
        VB_LOG(1, "%s", failure);
        return false;
    }
    return _VarBindSetValue(bind, type, copy.empty() ? nullptr : copy.data(), copy.size(), option);
}

}  // namespace

bool VarBindSetValue(EVTRAP_VAR_BIND* bind, uint8_t type, const void* data, int32_t option) {
    VB_LOG(8, "<S:VarBindSetValue(%p,0x%02X,%p,%d)>", static_cast<void*>(bind), type, data, option);
    bool ok;
    if (is_integer_type(type)) {
        int32_t value = 0;
        if (data != nullptr) std::memcpy(&value, data, sizeof value);
        const uint32_t network = htonl(static_cast<uint32_t>(value));
        ok = _VarBindSetValue(bind, type, &network, sizeof network, option);
    } else if (type == kTagOid) {
        ok = set_text_value(bind, type, static_cast<const char*>(data), option,
                            "<M:Failed to change ObjectID.>");
    } else if (type == kTagOctetString) {
        // The coding option is carried, never applied: the bytes go out as given.
        const char* failure = "<M:Failed to change ObjectID.>";
        if (option >= 1 && option <= 4) {
            failure = "<M:Failed to change OCTET_STRING.>";
        } else if (option == 5 || option == 6) {
            VB_LOG(4, "<M:Change to unicode string.>");
        } else if (option != 0) {
            VB_LOG(4, "<M:Change to unknown-coded string(%d).>",
                   bind != nullptr ? bind->m_lOption : 0);
        }
        ok = set_text_value(bind, type, static_cast<const char*>(data), option, failure);
    } else {
        ok = _VarBindSetValue(bind, type, nullptr, 0, option);
    }
    VB_LOG(8, "<E:VarBindSetValue[%s]>", truth(ok));
    return ok;
}

std::unique_ptr<EVTRAP_VAR_BIND_LIST> VarBindNewNode() {
    try {
        return std::make_unique<EVTRAP_VAR_BIND_LIST>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

void take_over(EVTRAP_VAR_BIND& into, EVTRAP_VAR_BIND& from) {
    into.m_pVarName = std::move(from.m_pVarName);
    into.m_pVarValue = std::move(from.m_pVarValue);
    into.m_ucVarType = from.m_ucVarType;
    into.m_lOption = from.m_lOption;
    into.m_dwError = from.m_dwError;
}

}  // namespace

EVTRAP_VAR_BIND_LIST* VarBindAddHead(EVTRAP_VAR_BIND_LIST* list, EVTRAP_VAR_BIND* bind) {
    if (list == nullptr || bind == nullptr) return nullptr;
    auto node = VarBindNewNode();
    if (!node) return nullptr;
    take_over(node->inAtt, *bind);
    node->next = std::move(list->next);
    list->next = std::move(node);
    return list;
}

EVTRAP_VAR_BIND_LIST* VarBindAddTail(EVTRAP_VAR_BIND_LIST* list, EVTRAP_VAR_BIND* bind) {
    VB_LOG(8, "<S:VarBindAddTail(%p,%p)>", static_cast<void*>(list), static_cast<void*>(bind));
    if (list == nullptr || bind == nullptr) return nullptr;
    EVTRAP_VAR_BIND_LIST* last = list;
    while (last->next) {
        VB_LOG(8, "<T:VarBindAddTail(%p)>", static_cast<void*>(last));
        last = last->next.get();
    }
    if (auto node = VarBindNewNode()) {
        take_over(node->inAtt, *bind);
        last->next = std::move(node);
    }
    VB_LOG(8, "<E:VarBindAddTail(%p,%p)>", static_cast<void*>(last),
           static_cast<void*>(last->next.get()));
    return last;
}
