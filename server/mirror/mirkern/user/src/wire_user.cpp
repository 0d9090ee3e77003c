// Receive operations of the user layer.
#include <cstring>

#include "mirkern_user.h"

namespace mkuser {

int ByteRx::recv(void* ctx, void* buf, uint32_t len) {
    auto* self = static_cast<ByteRx*>(ctx);
    // A stream that ends inside a read delivers nothing of it, as a failed receive does.
    if (self->left() < len) {
        self->pos_ = self->bytes_.size();
        return self->end_;
    }
    std::memcpy(buf, self->bytes_.data() + self->pos_, len);
    self->pos_ += len;
    return static_cast<int>(len);
}

}  // namespace mkuser
