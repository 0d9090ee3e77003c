// The cluster MIB module's request paths with every outside answer taken from the input:
// the API client's replies (result, size and bytes of each call, so counts, sizes and
// texts without terminator all come from the fuzzer), the change notice, and the agent's
// requests (scalar or table, mode, column, row). Each input is a sequence of operations
// on the module's one cache, which stays initialised across inputs as in the agent: a
// scalar request, a table walk through the iterator hooks followed by a table request on
// one of the rows it returned, or a lifetime check. The fake agent copies every value it
// is handed, so a length past its text is a finding.
#include <cstdint>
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

// One API answer: an error, a size question's answer, or the record bytes.
int answer(void* buf, int* size) {
    if (size == nullptr) return 0x1000002;
    const uint8_t kind = g_in->byte();
    if (kind % 8 == 7) return 0x55;
    if (kind % 8 == 6) return 0x1000001;
    const int need = g_in->u16() % 8192;
    if (buf == nullptr || *size < need) {
        *size = need;
        return 0x1000006;
    }
    auto* out = static_cast<uint8_t*>(buf);
    for (int i = 0; i < need; ++i) out[i] = g_in->byte();
    *size = need;
    return 0;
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
    return answer(b, s);
}
int fake_srv_enum(void*, MOX_NAME* b, int* s) {
    return answer(b, s);
}
int fake_srvinfo(void*, const char*, MOX_SRV_INFO_EX* b, int* s) {
    return answer(b, s);
}
int fake_srvstat(void*, MOX_ALLSRV_STAT_EX* b, int* s) {
    return answer(b, s);
}
int fake_grp_enum(void*, const char*, MOX_NAME* b, int* s) {
    return answer(b, s);
}
int fake_grpinfo(void*, const char*, MOX_GRP_INFO* b, int* s) {
    return answer(b, s);
}
int fake_grpstat_all(void*, MOX_ALLGRP_STAT* b, int* s) {
    return answer(b, s);
}
int fake_grpstat_srv(void*, const char*, MOX_GRPSRV_STAT* b, int* s) {
    return answer(b, s);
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
    g_apicl = ApiclCalls{fake_connect,  fake_close,       fake_clsinfo,    fake_clsstat,
                         fake_srv_enum, fake_srvinfo,     fake_srvstat,    fake_grp_enum,
                         fake_grpinfo,  fake_grpstat_all, fake_grpstat_srv};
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
