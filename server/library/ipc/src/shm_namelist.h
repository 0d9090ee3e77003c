// The name-list answer shared by the segment modules: NUL-terminated names, then one more
// NUL (an empty list is two NULs). Without a buffer the caller learns the size; a buffer
// that is too small gives the module's own code and leaves the size argument unchanged.
#pragma once

#include <cstring>
#include <string_view>

namespace mox::ipc {

class NameList {
  public:
    NameList(char* pbuff, int* psize) : buff_(pbuff), psize_(psize) {}

    bool query() const { return buff_ == nullptr; }
    // Buffers below two bytes cannot hold even the empty list.
    bool too_small() const { return buff_ != nullptr && *psize_ <= 1; }

    // Appends one name; false when it does not fit together with the closing NUL.
    bool add(std::string_view name) {
        ++count_;
        if (buff_ == nullptr) {
            used_ += static_cast<long>(name.size()) + 1;
            return true;
        }
        if (static_cast<long>(*psize_) < used_ + static_cast<long>(name.size()) + 2) return false;
        std::memcpy(buff_ + used_, name.data(), name.size());
        buff_[used_ + static_cast<long>(name.size())] = '\0';
        used_ += static_cast<long>(name.size()) + 1;
        return true;
    }

    // Writes the closing NUL (two for an empty list) and stores the size of the list.
    void finish() {
        if (count_ == 0) {
            if (buff_ != nullptr) buff_[0] = buff_[1] = '\0';
            *psize_ = 2;
            return;
        }
        if (buff_ != nullptr) buff_[used_] = '\0';
        *psize_ = static_cast<int>(used_ + 1);
    }

  private:
    char* buff_;
    int* psize_;
    long used_ = 0;
    long count_ = 0;
};

// A fixed-size text field of a record, up to its first NUL.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
    return {field, strnlen(field, N)};
}

// Whole-text equality of a fixed field with a name, without measuring the field first.
template <std::size_t N>
bool field_is(const char (&field)[N], std::string_view name) {
    return name.size() < N && field[name.size()] == '\0' &&
           std::memcmp(field, name.data(), name.size()) == 0;
}

// Copies text into a fixed field, cut to max characters and always terminated.
template <std::size_t N>
void store_text(char (&field)[N], std::string_view text, std::size_t max = N - 1) {
    std::size_t n = text.size() < max ? text.size() : max;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace mox::ipc
