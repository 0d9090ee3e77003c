// The raw request of moxapicl_cli (see apicl_raw.cpp).
#pragma once

#include <string>
#include <vector>

// args: CODE [FIELD...]; port 0 reads the configured API port; `from` is the local
// address to send from (empty: any). 0 when the reply's status is 0, 1 otherwise, 2 for a
// usage error.
int apicl_raw(const std::string& host, int port, const std::string& from,
              const std::vector<std::string>& args);
