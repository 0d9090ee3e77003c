#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "cs_fd.h"
#include "cs_io.h"
#include "sim_wire.h"

namespace mksim {

bool ask(const std::string& path, const Header& h, std::span<const uint8_t> payload,
         int32_t& result, std::vector<uint8_t>& data) {
    cs::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const cs::IoLimits limits{cs::deadline_in(std::chrono::seconds(120)), 0, nullptr};
    Answer answer{};
    if (!cs::write_all(fd.get(), &h, sizeof h, limits).ok() ||
        !cs::write_all(fd.get(), payload.data(), payload.size(), limits).ok() ||
        !cs::read_exact(fd.get(), &answer, sizeof answer, limits).ok() || answer.magic != kMagic ||
        answer.len > kMaxPayload)
        return false;
    data.resize(answer.len);
    result = answer.result;
    return cs::read_exact(fd.get(), data.data(), data.size(), limits).ok();
}

}  // namespace mksim
