// What the protocol sources share: the state lock, the payload readers that never read
// past what was received, and the reply with a payload.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "moxalertmsg.h"

namespace alertlog {

// Names of a server-name list that fit one datagram (65 each and the closing NUL).
inline constexpr int kMaxNamesPerList = (AL_MSG_MAX_PAYLOAD - 1) / ALERT_SERVER_NAME_LEN;

// Holds timeout_variable_mutex (recursive: a holder may call a step that takes it again).
class StateLock {
  public:
    StateLock() { pthread_mutex_lock(&timeout_variable_mutex); }
    ~StateLock() { pthread_mutex_unlock(&timeout_variable_mutex); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

// The payload bytes a received message may be read for: data_len, bounded by one datagram
// (the receive step has already refused a datagram shorter than its data_len).
size_t payload_len(const al_msg* msg);

// The sync data of a received message: at most 144 bytes copied, the rest zero, names
// terminated.
al_sync_data take_sync_data(const al_msg* msg, const char* buf);

// Terminates every text field of a record that came from outside.
void terminate_record(ALERT_RECORD_INFO* rec);

// Terminates a record from outside and tells whether it can be stored: no blank column
// (a local submission without a write time gets the current time).
bool record_storable(ALERT_RECORD_INFO* rec, bool local);

// This server's name ("" before the server list is built).
const char* local_name();

// Replies to msg with a copy of len bytes of data (none when len is 0) and `reserve1`.
int send_reply_data(al_msg* msg, const char* addr, uint32_t type, const char* data, int len,
                    uint32_t reserve1);

}  // namespace alertlog
