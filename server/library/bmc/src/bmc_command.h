// Shared steps of the command functions: clear the buffers, refuse a wrong selector, send,
// log a transport failure. 16-bit fields travel least significant byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bmc_log.h"

namespace bmc {

struct Exchange {
    std::array<uint8_t, BMC_BUFFER_SIZE> request{};
    std::array<uint8_t, BMC_BUFFER_SIZE> answer{};
    uint8_t length = 0;

    void put16(size_t pos, uint16_t v) {
        request[pos] = static_cast<uint8_t>(v & 0xff);
        request[pos + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t get16(size_t pos) const {
        return static_cast<uint16_t>(answer[pos] | (answer[pos + 1] << 8));
    }
};

// Checks the selector (-1 and an error line when wrong) and puts it into request byte 0.
bool selector_ok(const char* func, uint8_t selector, uint8_t expected, Exchange& x);

// Sends the OEM request (length x.length) and logs a failure; the transport result.
int send_oem(const char* func, uint8_t selector, Exchange& x);

// Sends a standard request of network function 0x06; the transport result.
int send_app(const char* func, uint16_t cmd, Exchange& x);

}  // namespace bmc
