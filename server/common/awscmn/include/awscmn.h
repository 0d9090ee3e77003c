// What the cloud address agents and monitors share below their own logic: the runner of
// the cloud helper script (one provider operation per run, its output into the program log,
// its "cause: " line and exit status back to the caller), the helper's look-up of an ENI's
// primary private address, the monitor status shift, and the IPv4 alias interfaces that
// carry a cloud virtual IP on this server.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Helper operation modes.
#define AWS_MODE_EIP_ASSOCIATE 0
#define AWS_MODE_EIP_DISASSOCIATE 1
#define AWS_MODE_EIP_CHECK 2
#define AWS_MODE_ENI_PRIVATE_IP 3
#define AWS_MODE_VIP_REPLACE_ROUTE 4
#define AWS_MODE_VIP_CHECK_SUBNET 5
#define AWS_MODE_VIP_CHECK_ROUTE 6
#define AWS_MODE_AZ_CHECK 7

// Runner results.
#define AWS_EXEC_SUCCESS 0
#define AWS_EXEC_TIMEOUT 1
#define AWS_EXEC_FAILED 2
#define AWS_EXEC_NOTFOUND 3
#define AWS_EXEC_INTERNAL 99

// Helper exit statuses the callers read.
#define AWS_HELPER_TOOL_FAILED 1
#define AWS_HELPER_IN_SUBNET 3
#define AWS_HELPER_EIP_NOT_ASSOCIATED 4
#define AWS_HELPER_ROUTE_CHANGED 5
#define AWS_HELPER_AZ_UNAVAILABLE 6
#define AWS_HELPER_TIMEOUT 98

#define AWS_CAUSE_LEN 256
#define AWS_CMDLINE_LEN 2258
#define AWS_SUBCMD_LEN 1216

// Alias operation results.
#define AWS_IF_SUCCESS 0
#define AWS_IF_NOTFOUND 2
#define AWS_IF_NOALIAS 3
#define AWS_IF_DIFFERENT 4
#define AWS_IF_INTERNAL 99

#define AWS_HOST_MASK "255.255.255.255"

extern "C" {

typedef struct {
    int32_t mode;
    const char* allocid;
    const char* vpcid;
    const char* eniid;
    const char* azname;
    const char* ip;
    const char* workfile;
    int32_t timeout;
    int32_t exitcode;
} AWS_CMD_PARAM;

typedef struct {
    char name[16];
    char ip[46];
    struct sockaddr addr;
    struct sockaddr netmask;
    struct sockaddr broadaddr;
} INTERFACE;
// The first 16 bytes (the name) are what the virtual IP agent keeps in the free area.
static_assert(sizeof(INTERFACE) == 110);
static_assert(offsetof(INTERFACE, addr) == 62);

int aws_exec_moxaws(const char* type, AWS_CMD_PARAM* param, char* cause, int causesize);
int aws_make_cmdline(const char* type, const AWS_CMD_PARAM* param, char* buf, int size);
int aws_get_private_ip(const char* type, const char* rscname, AWS_CMD_PARAM* param, INTERFACE* out,
                       char* cause, int causesize);
int aws_shift_status(int status, int mode);
int aws_get_loglevel(const char* type, int* level);

int set_ip(const char* ip, const char* netmask, INTERFACE* out);
int get_if_from_ip(INTERFACE* ifr);
int get_alias_if(const INTERFACE* in, INTERFACE* out);
int add_ip(const INTERFACE* base, INTERFACE* out);
int delete_ip(const INTERFACE* ifr);
int check_ip(const INTERFACE* expected);
int set_if_state(const INTERFACE* ifr);
int clear_if_state(const INTERFACE* ifr);
int get_if_state(INTERFACE* ifr);
int set_ip_using(int sock, const char* name, unsigned long request, uint32_t addr);
int set_flag(int sock, const char* name, int flags, int mode);
int comp_ip(const INTERFACE* a, const INTERFACE* b);
int comp_if(const INTERFACE* a, const INTERFACE* b);

// Every interface ioctl of the alias operations goes through this, so that a test can make
// one of them fail.
typedef int (*aws_ioctl_fn)(int fd, unsigned long request, void* arg);
extern aws_ioctl_fn aws_if_ioctl;
}

namespace awscmn {

// The helper's "-t": 80 per cent of the caller's time-out, at least 1.
int helper_timeout(int timeout);

// The words of one helper run after the interpreter: "-B", the script, the sub-command's
// words, "-t", t and, at log level 32, "--debug". False (with the reason in `why`) when a
// field would not make a sound word: ids are [A-Za-z0-9-], the address an IPv4 text.
bool helper_words(const AWS_CMD_PARAM& p, const std::string& script, int loglevel,
                  std::vector<std::string>& words, std::string& why);

// One line of the helper's standard output: a "cause: " line goes into `cause` (cut to the
// buffer, ended with a zero) and true is returned, so that it stays out of the log.
bool take_cause_line(std::string_view line, char* cause, int causesize);

// The address of the first line of a mode-3 work file, without "\r\n" or "\n", at most 45
// characters.
std::string workfile_address(std::string_view content);

}  // namespace awscmn
