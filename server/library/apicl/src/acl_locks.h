// The library's locks, taken in this order: initialisation, connection list, information.
#pragma once

#include <cstdint>
#include <mutex>

#include "acl_layer.h"

std::mutex& acl_init_mutex();

// Port text and time-out as the latest apicl_setport/apicl_settout or initialisation left them.
void acl_port_text(char out[16]);
uint32_t acl_tout();
