// The cluster MIB module's request paths with every outside answer taken from the input:
// the API client's replies (an error, raw bytes of any size, or a record of the cluster the
// input draws, whose texts may fill their fields without terminator), the change notice,
// and the agent's
// requests (scalar or table, mode, column, row). Each input is a sequence of operations
// on the module's one cache, which stays initialised across inputs as in the agent: a
// scalar request, a table walk through the iterator hooks followed by a table request on
// one of the rows it returned, or a lifetime check. The fake agent copies every value it
// is handed, so a length past its text is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mgtmib.h"
#include "moxxml.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    bool empty() const { return at >= size; }
};

Input* g_in = nullptr;
std::vector<uint8_t> g_value;  // what the fake agent last received

// The cluster the well-formed answers describe, drawn at the start of each input.
uint32_t g_servers = 2;
uint32_t g_groups = 2;

// A record of `need` bytes that `fill` writes, handed over as the API client does: the
// size alone to a size question or a short buffer, else the bytes.
template <class Fill>
int deliver(void* buf, int* size, int need, Fill&& fill) {
    if (buf == nullptr || *size < need) {
        *size = need;
        return 0x1000006;
    }
    std::memset(buf, 0, static_cast<size_t>(need));
    fill(static_cast<uint8_t*>(buf));
    *size = need;
    return 0;
}

// A text field from the input: often a short name, sometimes filling the whole field
// without a terminator.
void text_field(uint8_t* field, size_t size) {
    const uint8_t len = g_in->byte();
    const size_t n = len == 0xFF ? size : std::min<size_t>(len % 16, size);
    for (size_t i = 0; i < n; ++i) field[i] = static_cast<uint8_t>('a' + g_in->byte() % 26);
}

void put32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// How a call answers: an error, raw bytes of any size, or a well-formed record (`record`,
// its size and its filler) whose texts and values come from the input.
template <class Fill>
int answer_as(void* buf, int* size, int need, Fill&& fill) {
    if (size == nullptr) return 0x1000002;
    const uint8_t kind = g_in->byte();
    if (kind % 8 == 7) return 0x55;
    if (kind % 8 == 6) return 0x1000001;
    if (kind % 8 == 5) {
        const int raw = g_in->u16() % 8192;
        return deliver(buf, size, raw, [raw](uint8_t* out) {
            for (int i = 0; i < raw; ++i) out[i] = g_in->byte();
        });
    }
    return deliver(buf, size, need, fill);
}

int answer(void* buf, int* size) {
    return answer_as(buf, size, 0, [](uint8_t*) {});
}

uint32_t status() {
    static const uint32_t kValues[] = {0, 1, 2, 3, 4, 9, 10, 15, 0x100, 0x101, 0x10001, 0x10002};
    const uint8_t b = g_in->byte();
    return b < 0xF0 ? kValues[b % 12] : b;
}

int fake_connect(const char*, void** handle) {
    static int connection;
    if (g_in->byte() % 4 == 3) return 0x1000009;
    *handle = &connection;
    return 0;
}
int fake_close(void*) {
    return 0;
}
int fake_clsinfo(void*, MOX_CLS_INFO_EX* b, int* s) {
    return answer(b, s);
}
int fake_clsstat(void*, MOX_CLS_STAT* b, int* s) {
    return answer_as(b, s, sizeof(MOX_CLS_STAT), [](uint8_t* r) { put32(r + 8, status()); });
}
int fake_srv_enum(void*, MOX_NAME* b, int* s) {
    return answer_as(b, s, static_cast<int>(g_servers * sizeof(MOX_NAME)), [](uint8_t* r) {
        for (uint32_t i = 0; i < g_servers; ++i)
            std::snprintf(reinterpret_cast<char*>(r + i * sizeof(MOX_NAME)), 256, "s%u", i);
    });
}
int fake_srvinfo(void*, const char* name, MOX_SRV_INFO_EX* b, int* s) {
    return answer_as(b, s, sizeof(MOX_SRV_INFO_EX), [name](uint8_t* r) {
        auto* info = reinterpret_cast<MOX_SRV_INFO_EX*>(r);
        std::snprintf(info->name, sizeof info->name, "%s", name != nullptr ? name : "");
        text_field(reinterpret_cast<uint8_t*>(info->comment), sizeof info->comment);
        text_field(reinterpret_cast<uint8_t*>(info->version), sizeof info->version);
        text_field(reinterpret_cast<uint8_t*>(info->path), sizeof info->path);
        text_field(reinterpret_cast<uint8_t*>(info->ostype), sizeof info->ostype);
        text_field(reinterpret_cast<uint8_t*>(info->product), sizeof info->product);
        info->index = g_in->byte() % 8;
    });
}
int fake_srvstat(void*, MOX_ALLSRV_STAT_EX* b, int* s) {
    const int need =
        static_cast<int>(sizeof(MOX_ALLSRV_STAT_EX) + g_servers * sizeof(MOX_SRV_STAT_EX));
    return answer_as(b, s, need, [](uint8_t* r) {
        for (uint32_t i = 0; i < g_servers; ++i)
            put32(r + sizeof(MOX_ALLSRV_STAT_EX) + i * sizeof(MOX_SRV_STAT_EX) +
                      offsetof(MOX_SRV_STAT_EX, stat2),
                  status());
    });
}
int fake_grp_enum(void*, const char*, MOX_NAME* b, int* s) {
    return answer_as(b, s, static_cast<int>(g_groups * sizeof(MOX_NAME)), [](uint8_t* r) {
        for (uint32_t i = 0; i < g_groups; ++i)
            std::snprintf(reinterpret_cast<char*>(r + i * sizeof(MOX_NAME)), 256, "g%u", i);
    });
}
int fake_grpinfo(void*, const char* name, MOX_GRP_INFO* b, int* s) {
    const int need = static_cast<int>(sizeof(MOX_GRP_INFO) + g_servers * 4);
    return answer_as(b, s, need, [name](uint8_t* r) {
        auto* info = reinterpret_cast<MOX_GRP_INFO*>(r);
        std::snprintf(info->name, sizeof info->name, "%s", name != nullptr ? name : "");
        static const char* kTypes[] = {"failover", "cluster", "virtualmachine", "other"};
        const uint8_t t = g_in->byte();
        if (t == 0xFF) {
            text_field(reinterpret_cast<uint8_t*>(info->type), sizeof info->type);
        } else {
            std::snprintf(info->type, sizeof info->type, "%s", kTypes[t % 4]);
        }
        text_field(reinterpret_cast<uint8_t*>(info->comment), sizeof info->comment);
    });
}
int fake_grpstat_all(void*, MOX_ALLGRP_STAT* b, int* s) {
    const int need = static_cast<int>(sizeof(MOX_ALLGRP_STAT) + g_groups * sizeof(MOX_GRP_STAT));
    return answer_as(b, s, need, [](uint8_t* r) {
        for (uint32_t i = 0; i < g_groups; ++i)
            put32(r + sizeof(MOX_ALLGRP_STAT) + i * sizeof(MOX_GRP_STAT) +
                      offsetof(MOX_GRP_STAT, stat),
                  status());
    });
}
int fake_grpstat_srv(void*, const char*, MOX_GRPSRV_STAT* b, int* s) {
    const int need = static_cast<int>(sizeof(MOX_GRPSRV_STAT) + g_servers * 4);
    return answer_as(b, s, need, [](uint8_t* r) {
        for (uint32_t i = 0; i < g_servers; ++i)
            put32(r + sizeof(MOX_GRPSRV_STAT) + 4 * i, status());
    });
}

int fake_sem_attach() {
    return g_in->byte() % 8 == 7 ? 6 : 0;
}
int fake_sem_detach() {
    return 0;
}
int fake_sem_wait(int) {
    return g_in->byte() % 4 == 0 ? 0 : 10;
}

// The agent's side.
netsnmp_table_request_info g_table_info;
void* g_row = nullptr;
bool g_have_table_info = true;

int fake_set_value(netsnmp_variable_list*, u_char type, const void* value, size_t len) {
    if (type != ASN_INTEGER && type != ASN_OCTET_STR) std::abort();
    if (type == ASN_INTEGER && len != 4) std::abort();
    if (len > 1024) std::abort();
    const auto* p = static_cast<const uint8_t*>(value);
    g_value.assign(p, p + len);
    return 0;
}
int fake_set_error(netsnmp_agent_request_info*, netsnmp_request_info*, int error) {
    if (error != SNMP_NOSUCHOBJECT && error != SNMP_NOSUCHINSTANCE) std::abort();
    return 0;
}
void* fake_iterator_context(netsnmp_request_info*) {
    return g_row;
}
netsnmp_table_request_info* fake_table_info(netsnmp_request_info*) {
    return g_have_table_info ? &g_table_info : nullptr;
}

void setup() {
    const std::string inst = MOXXML_DEFAULT_INSTPATH;
    fuzz::install_file("etc/policy/all.pol", "<root><all><path>" + inst +
                                                 "</path><num><server>32</server><group>64"
                                                 "</group></num></all></root>\n");
    fuzz::install_file("etc/policy/log.pol",
                       "<root><log><log><level>-1</level><size>1000</size></log></log></root>\n");
    fuzz::install_file("etc/policy/cluster.pol", "<root><cluster/></root>\n");
    fuzz::install_file("etc/policy/mgtmib.pol", "<root><mgtmib><ttl>0</ttl></mgtmib></root>\n");
    fuzz::install_file("etc/mox.conf",
                       "<root><cluster><name>cluster1</name><comment>c</comment></cluster>"
                       "</root>\n");
    g_apicl = ApiclCalls{[](const char*) { return 0; },
                         [](const char*) { return 0; },
                         [](uint32_t) { return 0; },
                         fake_connect,
                         fake_close,
                         fake_clsinfo,
                         fake_clsstat,
                         fake_srv_enum,
                         fake_srvinfo,
                         fake_srvstat,
                         fake_grp_enum,
                         fake_grpinfo,
                         fake_grpstat_all,
                         fake_grpstat_srv};
    g_cache_hooks = CacheHooks{fake_sem_attach, fake_sem_detach, fake_sem_wait};
    g_netsnmp.snmp_set_var_typed_value_ = fake_set_value;
    g_netsnmp.netsnmp_set_request_error_ = fake_set_error;
    g_netsnmp.netsnmp_extract_iterator_context_ = fake_iterator_context;
    g_netsnmp.netsnmp_extract_table_info_ = fake_table_info;
    g_mgtmib_conf.ttl = 0;
    std::snprintf(g_mgtmib_conf.hostname, sizeof g_mgtmib_conf.hostname, "s1");
    static const uint8_t none[1] = {};
    Input in{none, 0};
    g_in = &in;
    instance_init(kMgtmibType, g_mgtmib_conf.hostname, 1, 1);
    init_times();
}

// The rows one walk of a table returns, as the agent's iterator helper collects them.
std::vector<void*> walk(bool group) {
    std::vector<void*> rows;
    void* loop = nullptr;
    void* data = nullptr;
    netsnmp_variable_list index{};
    auto* first =
        group ? clusterGroupTable_get_first_data_point : clusterServerTable_get_first_data_point;
    auto* next =
        group ? clusterGroupTable_get_next_data_point : clusterServerTable_get_next_data_point;
    for (netsnmp_variable_list* v = first(&loop, &data, &index, nullptr); v != nullptr;
         v = next(&loop, &data, &index, nullptr)) {
        rows.push_back(data);
        if (rows.size() > 100000) std::abort();
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    Input in{data, size};
    g_in = &in;
    g_servers = in.byte() % 5;
    g_groups = in.byte() % 9;
    netsnmp_agent_request_info reqinfo{};
    netsnmp_variable_list var{};
    netsnmp_request_info request{};
    request.requestvb = &var;
    for (int ops = 0; ops < 16 && !in.empty(); ++ops) {
        const uint8_t op = in.byte();
        reqinfo.mode = in.byte() % 8 == 0 ? MODE_GETNEXT : MODE_GET;
        switch (op % 4) {
            case 0: {
                Netsnmp_Node_Handler* scalars[] = {handler_cluster_name, handler_cluster_comment,
                                                   handler_cluster_status,
                                                   handler_cluster_server_local_server_index};
                scalars[in.byte() % 4](nullptr, nullptr, &reqinfo, &request);
                break;
            }
            case 1:
            case 2: {
                const bool group = op % 4 == 2;
                const std::vector<void*> rows = walk(group);
                const uint8_t pick = in.byte();
                g_row = rows.empty() || pick == 0xFF ? nullptr : rows[pick % rows.size()];
                g_table_info.colnum = in.byte() % 12;
                g_have_table_info = in.byte() % 16 != 0;
                (group ? clusterGroupTable_handler : clusterServerTable_handler)(
                    nullptr, nullptr, &reqinfo, &request);
                break;
            }
            default:
                is_elapsed_ttl_time(static_cast<TtlKind>(in.byte() % 3));
                break;
        }
    }
    return 0;
}
