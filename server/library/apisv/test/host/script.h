// A scripted stand-in for the control daemon's request callback, used by the API server's
// tests and by the test host program moxapisv_host.
//
// Script: one rule per line; "#" starts a comment. The first rule whose callback code (and
// name, when given) matches a call answers it:
//
//     CODE RESULT [name=NAME [at=OFFSET]] [delay=MS] [KIND ARGS...]
//
// CODE: callback code (decimal); RESULT: the callback's result (decimal or 0x..);
// name=NAME: only calls whose input begins with that name (the first 256-byte field);
// at=OFFSET: the name is the text at that byte of the input instead (for example 32, the
// group of a resource enumeration, behind its type);
// delay=MS: sleep before answering. KIND forms the output (host order, as the daemon's
// records are):
//     none                              no output (the default)
//     names N1 N2 ...                   count + one 560-byte MOX_NAME each (priority = index)
//     results N1:R1:S1 ...              count + MOX_RESULT records
//     srvstat SRV:STATE ...             RC_DAT_GET_SRVSTAT_OUT rows
//     srvstat_ex SRV:STATE:STATE2 ...   RC_DAT_GET_SRVSTAT_EX_OUT rows
//     objstat OBJ SRV:STATE ...         group/resource/monitor rows (callbacks 24, 25, 26)
//     monstat_ex OBJ NORECOVERY SRV:STATE ...
//     icstat OBJ COLOR SRV:STATE ...
//     npstat OBJ COLOR SRV:STATE ...
//     int VALUE                         one 32-bit integer
//     zeros N                           N zero bytes
//     count ENTRYSIZE N                 count word N + N zeroed entries
//     echo                              the input, byte for byte
//     hex HEX...                        raw record bytes, written as hex digits (the
//                                       words are joined), e.g. a whole MOX_CLS_INFO
//     rec ITEM...                       records of moxapi.h's structs built by field name
//                                       (see records.h), the items in order:
//         KIND                          a zero-filled record of struct KIND appended
//         FIELD=VALUE                   a field of the record last appended: an integer
//                                       (decimal or 0x..), a text (%HH for a space or any
//                                       other byte), texts of a char[N][M] comma-separated,
//                                       nested records in hex; "offset=next" in a MOX_VALUE
//                                       is the distance from the first MOX_VALUE of the
//                                       rule to the next one (0 on the last)
//         u32=V  i32=V                  a 32-bit word appended
//         text=N:VALUE                  a text appended in N bytes
//                                       e.g. "rec MOX_GRP_INFO name=g1 failover=1 u32=0 u32=1"
//     run PROG ARGS...                  runs PROG with ARGS (argument vector, no shell, at
//                                       most 30 s) before answering; no output
// A call no rule matches answers 0x8000010, as the daemon does for codes it does not serve.
// Every call is counted per code; with a log file each call appends a line
// "CODE INSIZE NAME HEX" (NAME: the input's first field, "-" when empty or absent; HEX:
// the input bytes in hex, "-" when there are none).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ApiScript {
  public:
    // Replaces the rules; returns an error text, empty on success.
    std::string load(const std::string& text);
    int call(int code, void* in, int insize, void** out, int* outsize);
    int calls(int code);
    void set_log(const std::string& path) { log_ = path; }

  private:
    struct Rule {
        int code = 0;
        int result = 0;
        std::string name;
        bool has_name = false;
        int name_at = 0;
        int delay_ms = 0;
        std::string kind = "none";
        std::vector<std::string> args;
        std::vector<uint8_t> bytes;  // "rec": built when loaded
    };
    std::mutex mu_;
    std::vector<Rule> rules_;
    std::map<int, int> counts_;
    std::string log_;
};

// The process-wide script and a callback that answers from it.
ApiScript& api_script();
extern "C" int api_script_callback(int code, void* in, int insize, void** out, int* outsize);
