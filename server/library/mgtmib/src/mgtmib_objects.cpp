// The objects below the root: four scalars answered from the cache at each request, and
// the server and group tables answered from row lists that a successful refresh rebuilds.
// The agent's scalar and table-iterator helpers do the protocol work; the handlers only
// refresh and fill values. Every registration is remembered until it is unregistered, so
// that a failed start-up and the later unload never unregister the same one twice.
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "mgtmib.h"

namespace {

// With HANDLER_CAN_RONLY the agent turns SET requests away itself, so the handlers below have no
// write path to provide.
constexpr int kReadOnly = HANDLER_CAN_RONLY;
constexpr int kModeGet = MODE_GET;
constexpr int kGenErr = SNMP_ERR_GENERR;

// One row as the agent will read it. Each text carries its length without the terminator, because
// an octet string is sent by length. A text field must be at least as large as the cache field it
// is filled from, which copy_row_text checks at build time.
struct clusterServerTable_entry {
    int32_t clusterServerIndex;
    char clusterServerName[256];
    size_t clusterServerName_len;
    char clusterServerComment[256];
    size_t clusterServerComment_len;
    int32_t clusterServerStatus;
    int32_t clusterServerPriority;
    char clusterServerProductName[256];
    size_t clusterServerProductName_len;
    char clusterServerProductVersion[16];
    size_t clusterServerProductVersion_len;
    char clusterServerProductInstallPath[1024];
    size_t clusterServerProductInstallPath_len;
    char clusterServerPlatformName[256];
    size_t clusterServerPlatformName_len;
    int valid;
};

// The group counterpart of the server row, under the same rules for texts and their _len fields.
// The TEXT_COLUMN macro builds the length's name from the text's name, so the two must keep
// matching.
struct clusterGroupTable_entry {
    int32_t clusterGroupIndex;
    char clusterGroupName[256];
    size_t clusterGroupName_len;
    char clusterGroupComment[256];
    size_t clusterGroupComment_len;
    int32_t clusterGroupType;
    int32_t clusterGroupStatus;
    int32_t clusterGroupCurrentServerIndex;
    int valid;
};

// Rows in cache order; a list's nodes never move, so the agent may hold a row between the
// iterator hooks and the handler of one request.
std::list<clusterServerTable_entry> clusterServerTable_head;
// Both lists are emptied together when either table's refresh finds the cluster down, and when the
// handlers are unregistered.
std::list<clusterGroupTable_entry> clusterGroupTable_head;

// The identifiers are owned here: init_oids creates them, term_oids frees them and sets them back
// to null. The register functions dereference them without a test, so init_oids must have
// succeeded first.
oid_t* g_oid_cluster_name = nullptr;
oid_t* g_oid_cluster_comment = nullptr;
oid_t* g_oid_cluster_status = nullptr;
oid_t* g_oid_server_local_server_index = nullptr;
oid_t* g_oid_server_table = nullptr;
oid_t* g_oid_group_table = nullptr;

// A slot is non-null only while its registration is in force. It is filled after the agent has
// accepted the registration, and unregister_all_handler empties it.
netsnmp_handler_registration* g_hreg_cluster_name = nullptr;
netsnmp_handler_registration* g_hreg_cluster_comment = nullptr;
netsnmp_handler_registration* g_hreg_cluster_status = nullptr;
netsnmp_handler_registration* g_hreg_cluster_server_local_server_index = nullptr;
netsnmp_handler_registration* g_hreg_cluster_server = nullptr;
netsnmp_handler_registration* g_hreg_cluster_group = nullptr;

// Holds the address of the global pointer, not its value, so that one loop can fill or release the
// identifiers through the table.
struct OidSlot {
    const char* suffix;
    oid_t** id;
};
// Each suffix is appended to the configured root, so the server table sits at the root followed by
// .2.2. The first number groups the objects: 1 for the cluster, 2 for servers, 3 for groups.
const OidSlot kOids[] = {
    {"1.1", &g_oid_cluster_name},   {"1.2", &g_oid_cluster_comment},
    {"1.3", &g_oid_cluster_status}, {"2.1", &g_oid_server_local_server_index},
    {"2.2", &g_oid_server_table},   {"3.1", &g_oid_group_table},
};

// The bound is the array's own size, so a text that fills its field without a terminator gives N
// instead of reading on. That is enough for set_text, which needs a length and no terminator.
template <size_t N>
size_t text_len(const char (&text)[N]) {
    return strnlen(text, N);
}

// Copies a text that may lack a terminator into one that has it. At most M - 1 bytes are taken,
// which leaves room for the zero byte since N is at least M. A 16-byte source filled to the end
// therefore yields 15 characters, a length of 15 and the terminator at position 15.
template <size_t N, size_t M>
void copy_row_text(char (&to)[N], size_t& len, const char (&from)[M]) {
    static_assert(N >= M);
    len = strnlen(from, M - 1);
    std::memcpy(to, from, len);
    to[len] = '\0';
}

// Destroys the nodes, so any row pointer or cursor taken from the list earlier is dead afterwards.
void remove_all_server_entry() {
    clusterServerTable_head.clear();
}
void remove_all_group_entry() {
    clusterGroupTable_head.clear();
}

// Guard, clear, fill and roll-back shared by both tables; `what` names the table in the log.
template <typename Source, typename Rows, typename Fill>
int refill_table(const Source* src, const char* what, const char* num_name, unsigned num,
                 Rows& rows, Fill fill) {
    // Both guards come before the clear, so a missing source or table returns 3 and leaves the
    // previous rows in place.
    if (!src) {
        MGTMIB_LOG(1, "NG : g_%s is null.", what);
        return 3;
    }
    // The flag tells a missing table from an empty one: with has_table set and no rows in it, the
    // refill succeeds and leaves an empty list.
    if (!src->has_table) {
        MGTMIB_LOG(1, "NG : g_%s->table is null.", what);
        return 3;
    }
    rows.clear();
    // The count is only logged. The loop below follows the table's own contents, so a count that
    // disagrees with them cannot make it run past the end.
    MGTMIB_LOG(8, "   : %s = %u", num_name, num);
    try {
        for (const auto& row : src->table) {
            // Value initialisation zeroes the whole row, so a field that fill does not set reads
            // as 0 or as an empty text.
            typename Rows::value_type e{};
            e.valid = 1;
            fill(e, row);
            rows.push_back(e);
        }
    } catch (const std::bad_alloc&) {
        MGTMIB_LOG(16, "NG : remove all %s entry because instance is invalid.", what);
        // Running out of memory halfway would leave a shortened table that looks complete, so the
        // rows added so far are dropped and the table is empty.
        rows.clear();
        return 4;
    }
    MGTMIB_LOG(16, "   : add all %s instance.", what);
    return 0;
}

int update_all_server_entry() {
    // The arguments are evaluated before refill_table tests its source for null, which is why the
    // count needs its own null test here.
    return refill_table(
        g_server.get(), "server", "srvnum", g_server ? g_server->srvnum : 0,
        clusterServerTable_head, [](clusterServerTable_entry& e, const ClusterServerTable_t& s) {
            e.clusterServerIndex = s.server_index;
            copy_row_text(e.clusterServerName, e.clusterServerName_len, s.server_name);
            copy_row_text(e.clusterServerComment, e.clusterServerComment_len, s.server_comment);
            e.clusterServerStatus = s.server_status;
            e.clusterServerPriority = s.server_priority;
            copy_row_text(e.clusterServerProductName, e.clusterServerProductName_len,
                          s.server_product_name);
            copy_row_text(e.clusterServerProductVersion, e.clusterServerProductVersion_len,
                          s.server_product_version);
            copy_row_text(e.clusterServerProductInstallPath, e.clusterServerProductInstallPath_len,
                          s.server_product_install_path);
            copy_row_text(e.clusterServerPlatformName, e.clusterServerPlatformName_len,
                          s.server_platform_name);
        });
}

int update_all_group_entry() {
    // Works as the server refill does, including the separate null test for the logged count.
    return refill_table(
        g_group.get(), "group", "grpnum", g_group ? g_group->grpnum : 0, clusterGroupTable_head,
        [](clusterGroupTable_entry& e, const ClusterGroupTable_t& g) {
            e.clusterGroupIndex = g.group_index;
            copy_row_text(e.clusterGroupName, e.clusterGroupName_len, g.group_name);
            copy_row_text(e.clusterGroupComment, e.clusterGroupComment_len, g.group_comment);
            e.clusterGroupType = g.group_type;
            e.clusterGroupStatus = g.group_status;
            e.clusterGroupCurrentServerIndex = g.group_current_server_index;
        });
}

void dump_server_entry() {
    // The names can be printed with %s because copy_row_text has terminated them.
    for (const auto& e : clusterServerTable_head)
        MGTMIB_LOG(16, "   : server[%d] %s status=%d priority=%d", e.clusterServerIndex,
                   e.clusterServerName, e.clusterServerStatus, e.clusterServerPriority);
}

void dump_group_entry() {
    for (const auto& e : clusterGroupTable_head)
        MGTMIB_LOG(16, "   : group[%d] %s type=%d status=%d current=%d", e.clusterGroupIndex,
                   e.clusterGroupName, e.clusterGroupType, e.clusterGroupStatus,
                   e.clusterGroupCurrentServerIndex);
}

void set_integer(netsnmp_variable_list* var, int32_t value) {
    // The address of a parameter is enough here: the agent library copies the value into the
    // variable before the call returns.
    g_netsnmp.snmp_set_var_typed_value_(var, ASN_INTEGER, &value, sizeof value);
}

void set_text(netsnmp_variable_list* var, const char* text, size_t len) {
    g_netsnmp.snmp_set_var_typed_value_(var, ASN_OCTET_STR, text, len);
}

// The four scalars alike: refresh their kind, answer from the cache or noSuchInstance.
int scalar_request(const char* name, netsnmp_agent_request_info* reqinfo,
                   netsnmp_request_info* requests, bool server_kind,
                   void (*answer)(netsnmp_variable_list*)) {
    // The three checks reject a request that cannot be answered at all, and genErr goes back as
    // the handler's result. A failed refresh is treated differently further down: it is marked on
    // the request, and the handler itself still reports success.
    if (reqinfo == nullptr) {
        MGTMIB_LOG(1, "NG : reqinfo is null.");
        return kGenErr;
    }
    if (requests == nullptr) {
        MGTMIB_LOG(1, "NG : requests is null.");
        return kGenErr;
    }
    // The agent's helper has already resolved a GETNEXT to a concrete instance and calls the
    // handler with MODE_GET, so no other mode is expected here.
    if (reqinfo->mode != kModeGet) {
        MGTMIB_LOG(1, "NG : unknown mode (%d) in %s", reqinfo->mode, name);
        return kGenErr;
    }
    MGTMIB_LOG(8, "   : <MODE_GET>");
    // The server kind also rebuilds the server rows when its refresh is due, since it runs the
    // same refresh as the table. When no refresh is due the result is 0 and the cached value is
    // served.
    const int rc = server_kind ? handler_cluster_server() : handler_cluster_general();
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : %s() ret = %X mode = %X",
                   server_kind ? "handler_cluster_server" : "handler_cluster_general", rc,
                   reqinfo->mode);
        g_netsnmp.netsnmp_set_request_error_(reqinfo, requests, SNMP_NOSUCHINSTANCE);
    } else if (server_kind ? !g_server : !g_general) {
        MGTMIB_LOG(4, "   : %s is null.", server_kind ? "g_server" : "g_general");
        g_netsnmp.netsnmp_set_request_error_(reqinfo, requests, SNMP_NOSUCHINSTANCE);
    } else {
        // The cache object is known to be non-null at this point, which is what lets the answer
        // functions dereference g_general or g_server without a test.
        answer(requests->requestvb);
    }
    return SNMP_ERR_NOERROR;
}

// What the table handler answers for one column of a row.
using ServerColumn = void (*)(netsnmp_variable_list*, const clusterServerTable_entry&);
using GroupColumn = void (*)(netsnmp_variable_list*, const clusterGroupTable_entry&);

// The lambdas capture nothing, so they convert to the plain function pointers the column arrays
// hold. The ## operator forms the length member, for example clusterServerName_len from
// clusterServerName.
#define TEXT_COLUMN(row, field) \
    [](netsnmp_variable_list* v, const row& e) { set_text(v, e.field, e.field##_len); }
#define INT_COLUMN(row, field) \
    [](netsnmp_variable_list* v, const row& e) { set_integer(v, e.field); }

// The position is the column number minus one, so column 8, the install path, is entry 7.
// Reordering the entries changes what managers read under each number, and the entry count must
// equal the 9 given at registration.
const ServerColumn kServerColumns[] = {
    INT_COLUMN(clusterServerTable_entry, clusterServerIndex),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerName),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerComment),
    INT_COLUMN(clusterServerTable_entry, clusterServerStatus),
    INT_COLUMN(clusterServerTable_entry, clusterServerPriority),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerProductName),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerProductVersion),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerProductInstallPath),
    TEXT_COLUMN(clusterServerTable_entry, clusterServerPlatformName),
};

// Follows the same numbering, from column 1, the group index, to column 6, the current server
// index. The count must equal the 6 given at registration.
const GroupColumn kGroupColumns[] = {
    INT_COLUMN(clusterGroupTable_entry, clusterGroupIndex),
    TEXT_COLUMN(clusterGroupTable_entry, clusterGroupName),
    TEXT_COLUMN(clusterGroupTable_entry, clusterGroupComment),
    INT_COLUMN(clusterGroupTable_entry, clusterGroupType),
    INT_COLUMN(clusterGroupTable_entry, clusterGroupStatus),
    INT_COLUMN(clusterGroupTable_entry, clusterGroupCurrentServerIndex),
};

// Answers each request in the chain from the row that the iterator hooks found for it. It does not
// refresh: a rebuild here would destroy the very rows those pointers refer to. N is deduced from
// the column array, so the range check follows the array's length.
template <class Row, size_t N>
int table_request(const char* name, netsnmp_agent_request_info* reqinfo,
                  netsnmp_request_info* requests,
                  void (*const (&columns)[N])(netsnmp_variable_list*, const Row&)) {
    if (reqinfo == nullptr) {
        MGTMIB_LOG(1, "NG : reqinfo is null.");
        return kGenErr;
    }
    if (requests == nullptr) {
        MGTMIB_LOG(1, "NG : requests is null.");
        return kGenErr;
    }
    if (reqinfo->mode != kModeGet) {
        MGTMIB_LOG(1, "NG : unknown mode (%d) in %s", reqinfo->mode, name);
        return kGenErr;
    }
    for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
        auto* row = static_cast<const Row*>(g_netsnmp.netsnmp_extract_iterator_context_(r));
        netsnmp_table_request_info* info = g_netsnmp.netsnmp_extract_table_info_(r);
        // Without table information the column is unknown, and the whole call ends with genErr.
        // Requests earlier in the chain have been answered by then.
        if (info == nullptr) {
            MGTMIB_LOG(1, "NG : table_info is null.");
            return kGenErr;
        }
        // The column is tested before the row, so an unknown column gives noSuchObject even when
        // no row matched. Zero must be caught as well, because colnum - 1 is used as an index
        // below. In the server table 1 to 9 pass, while 0 and 10 are refused.
        if (info->colnum == 0 || info->colnum > N) {
            g_netsnmp.netsnmp_set_request_error_(reqinfo, r, SNMP_NOSUCHOBJECT);
        } else if (row == nullptr) {
            // The column exists but the walk found no row with the requested index.
            g_netsnmp.netsnmp_set_request_error_(reqinfo, r, SNMP_NOSUCHINSTANCE);
        } else {
            columns[info->colnum - 1](r->requestvb, *row);
        }
    }
    return SNMP_ERR_NOERROR;
}

// The loop context is a position in the row list; the data context the row itself.
template <class Row>
netsnmp_variable_list* next_point(std::list<Row>& rows, void** loop_context, void** data_context,
                                  netsnmp_variable_list* index, int32_t Row::*index_field) {
    // The loop context points at one of the global cursors, which is advanced in place. The
    // pointer itself stays the same through a walk and there is nothing to free after it.
    auto* at = static_cast<typename std::list<Row>::iterator*>(*loop_context);
    // Covers both an empty table, where the first call already stands at the end, and the end of a
    // walk. Null tells the agent that there are no more rows.
    if (at == nullptr || *at == rows.end()) return nullptr;
    Row& row = **at;
    set_integer(index, row.*index_field);
    *data_context = &row;
    // The cursor moves on only after the row has been handed out. With rows of index 1 and 2, the
    // first call returns 1 and stops at 2, the second returns 2 and stops at the end, and the
    // third returns null.
    ++*at;
    return index;
}

// One position per table: the agent walks a table from its first hook to the end before
// the next request is served.
std::list<clusterServerTable_entry>::iterator g_server_cursor;
// A cursor means nothing until its table's first hook has set it, and a rebuild of the list
// invalidates it. Only the matching pair of hooks uses it.
std::list<clusterGroupTable_entry>::iterator g_group_cursor;

int register_scalar(const char* name, Netsnmp_Node_Handler* handler, const oid_t* id,
                    netsnmp_handler_registration** slot) {
    netsnmp_handler_registration* reg = g_netsnmp.netsnmp_create_handler_registration_(
        name, handler, id->oid_.get(), id->len, kReadOnly);
    // On either failure the slot is left untouched, so unregister_all_handler passes over this
    // object.
    if (reg == nullptr) {
        MGTMIB_LOG(1, "NG : netsnmp_create_handler_registration(%s)", name);
        return 20;
    }
    if (int rc = g_netsnmp.netsnmp_register_scalar_(reg); rc != 0) {
        // A failed registration has been released by the agent already.
        MGTMIB_LOG(1, "NG : netsnmp_register_scalar(%s) ret = %X", name, rc);
        return 20;
    }
    *slot = reg;
    MGTMIB_LOG(8, "OK : netsnmp_register_scalar(%s)", name);
    return 0;
}

int register_table(const char* name, Netsnmp_Node_Handler* handler, const oid_t* id,
                   unsigned max_column, Netsnmp_First_Data_Point* first,
                   Netsnmp_Next_Data_Point* next, netsnmp_handler_registration** slot) {
    netsnmp_handler_registration* reg = g_netsnmp.netsnmp_create_handler_registration_(
        name, handler, id->oid_.get(), id->len, kReadOnly);
    if (reg == nullptr) {
        MGTMIB_LOG(1, "NG : netsnmp_create_handler_registration(%s)", name);
        return 20;
    }
    auto* table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    if (table_info == nullptr) {
        MGTMIB_LOG(1, "NG : SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info)");
        return 4;
    }
    // Declares a single integer index. The 0 ends the variable argument list and must stay last.
    g_netsnmp.netsnmp_table_helper_add_indexes_(table_info, ASN_INTEGER, 0);
    // The agent's table helper uses this range to tell which columns exist, so max_column has to
    // agree with the length of the column array the handler uses.
    table_info->min_column = 1;
    table_info->max_column = max_column;
    auto* iinfo = SNMP_MALLOC_TYPEDEF(netsnmp_iterator_info);
    if (iinfo == nullptr) {
        MGTMIB_LOG(1, "NG : SNMP_MALLOC_TYPEDEF(netsnmp_iterator_info)");
        return 4;
    }
    iinfo->get_first_data_point = first;
    iinfo->get_next_data_point = next;
    // The iterator finds the index type and the column range through this pointer, so table_info
    // has to be filled in and linked before the registration.
    iinfo->table_reginfo = table_info;
    if (g_netsnmp.netsnmp_register_table_iterator_(reg, iinfo) != 0) {
        MGTMIB_LOG(1, "NG : netsnmp_register_table_iterator()");
        return 20;
    }
    *slot = reg;
    MGTMIB_LOG(8, "OK : netsnmp_register_table_iterator()");
    return 0;
}

// A due refresh's outcome, at level 4.
int logged(const char* name, int rc) {
    MGTMIB_LOG(4, "%s : %s()", rc == 0 ? "OK" : "NG", name);
    return rc;
}

// Refreshes the cache of one kind and, if that worked, rebuilds its rows. The result is 0 when no
// refresh is due, the update's own code when the update fails, and 1 when the rows cannot be
// rebuilt.
int refresh_rows(bool group) {
    const char* name = group ? "handler_cluster_group" : "handler_cluster_server";
    // Comes before the time check so that whatever follows can already log.
    init_log_if_not_init();
    if (!is_elapsed_ttl_time(group ? TTL_GROUP : TTL_SERVER)) return 0;
    const int rc = group ? instance_update_cluster_group() : instance_update_cluster_server();
    // A cluster that is down makes the rows of both tables stale, so both are cleared whichever
    // one was asked for. Any other error returns further down without touching the rows, and the
    // last good ones keep being served.
    if (rc == MGTMIB_ERR_CLSDOWN) {
        MGTMIB_LOG(4, "   : clear invalid mib entries because cluster is down.");
        remove_all_server_entry();
        remove_all_group_entry();
        return logged(name, rc);
    }
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : %s() ret = %X",
                   group ? "instance_update_cluster_group" : "instance_update_cluster_server", rc);
        return logged(name, rc);
    }
    const int rows = group ? update_all_group_entry() : update_all_server_entry();
    if (rows != 0) {
        MGTMIB_LOG(1, "NG : %s() ret = %X",
                   group ? "update_all_group_entry" : "update_all_server_entry", rows);
        // The refill's 3 or 4 becomes a plain 1 for the caller; the line just logged keeps the
        // exact code.
        return logged(name, 1);
    }
    group ? dump_group_entry() : dump_server_entry();
    return logged(name, 0);
}

}  // namespace

// ---------------------------------------------------------------- refresh triggers

int handler_cluster_general() {
    // There are no rows to rebuild for this kind, because the scalars read g_general directly. The
    // update's code is passed on unchanged, and a refresh that is not due counts as success.
    init_log_if_not_init();
    if (!is_elapsed_ttl_time(TTL_GENERAL)) return 0;
    const int rc = instance_update_cluster_general();
    if (rc != 0) MGTMIB_LOG(1, "NG : instance_update_cluster_general() ret = %X", rc);
    return logged("handler_cluster_general", rc);
}

int handler_cluster_server() {
    return refresh_rows(false);
}
int handler_cluster_group() {
    return refresh_rows(true);
}

// ---------------------------------------------------------------- identifiers and registration

int term_oids() {
    // Setting each slot to null makes a repeated call harmless and lets init_oids use this
    // function to undo a partial start.
    for (const OidSlot& s : kOids) {
        if (*s.id != nullptr) free_oid_t(*s.id);
        *s.id = nullptr;
    }
    return 0;
}

// Expects empty slots, since a pointer still held would be overwritten. Call term_oids before
// running it again.
int init_oids() {
    for (const OidSlot& s : kOids) {
        char buf[4096] = {};
        // Joins root and suffix with a dot. The output is cut off at 4095 characters plus the
        // terminator if the configured root is longer than that.
        std::snprintf(buf, sizeof buf, "%s.%s", g_mgtmib_conf.root_oid, s.suffix);
        MGTMIB_LOG(8, "   : buf = %s", buf);
        *s.id = create_oid_t_from_str(buf);
        if (*s.id == nullptr) {
            MGTMIB_LOG(1, "NG : create_oid_t_from_str(%s)", buf);
            // Releases the identifiers made in earlier rounds. The slot that has just failed is
            // null and is passed over.
            term_oids();
            return 1;
        }
    }
    return 0;
}

// Registers the scalars in order and stops at the first failure. Those registered before it stay
// in force with their slots set, and unregister_all_handler removes exactly these.
int register_scalar_handler() {
    struct Scalar {
        const char* name;
        Netsnmp_Node_Handler* handler;
        // The identifier is copied when the array is built, so init_oids must have run before this
        // function is called. The slot beside it is an address, because it is written later.
        oid_t* id;
        netsnmp_handler_registration** slot;
    } scalars[] = {
        {"clusterName", handler_cluster_name, g_oid_cluster_name, &g_hreg_cluster_name},
        {"clusterComment", handler_cluster_comment, g_oid_cluster_comment, &g_hreg_cluster_comment},
        {"clusterStatus", handler_cluster_status, g_oid_cluster_status, &g_hreg_cluster_status},
        {"clusterServerLocalServerIndex", handler_cluster_server_local_server_index,
         g_oid_server_local_server_index, &g_hreg_cluster_server_local_server_index},
    };
    for (const Scalar& s : scalars)
        if (int rc = register_scalar(s.name, s.handler, s.id, s.slot); rc != 0) return rc;
    return 0;
}

int initialize_table_clusterServerTable() {
    // The 9 is the highest column and must change together with kServerColumns.
    return register_table("clusterServerTable", clusterServerTable_handler, g_oid_server_table, 9,
                          clusterServerTable_get_first_data_point,
                          clusterServerTable_get_next_data_point, &g_hreg_cluster_server);
}

int initialize_table_clusterGroupTable() {
    // The 6 is the highest column and must change together with kGroupColumns.
    return register_table("clusterGroupTable", clusterGroupTable_handler, g_oid_group_table, 6,
                          clusterGroupTable_get_first_data_point,
                          clusterGroupTable_get_next_data_point, &g_hreg_cluster_group);
}

int unregister_all_handler() {
    struct Registration {
        const char* name;
        netsnmp_handler_registration** slot;
    } regs[] = {
        {"clusterName", &g_hreg_cluster_name},
        {"clusterComment", &g_hreg_cluster_comment},
        {"clusterStatus", &g_hreg_cluster_status},
        {"clusterServerLocalServerIndex", &g_hreg_cluster_server_local_server_index},
        {"clusterServerTable", &g_hreg_cluster_server},
        {"clusterGroupTable", &g_hreg_cluster_group},
    };
    for (const Registration& r : regs) {
        // An empty slot was never registered or has already been unregistered, so this function
        // can be called after a partial start and again at unload.
        if (*r.slot == nullptr) continue;
        // The entry point may be unresolved; the slot is then cleared without calling the agent.
        if (g_netsnmp.netsnmp_unregister_handler_ != nullptr)
            g_netsnmp.netsnmp_unregister_handler_(*r.slot);
        *r.slot = nullptr;
        MGTMIB_LOG(8, "   : netsnmp_unregister_handler(%s)", r.name);
    }
    // The rows go last, once the registrations that could lead the agent to them have been dealt
    // with.
    remove_all_server_entry();
    remove_all_group_entry();
    return 0;
}

// ---------------------------------------------------------------- handlers and hooks

int handler_cluster_name(netsnmp_mib_handler*, netsnmp_handler_registration*,
                         netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    return scalar_request(
        "handler_cluster_name", reqinfo, requests, false, [](netsnmp_variable_list* v) {
            // The length comes from text_len because the cached name may fill its field without a
            // terminator.
            set_text(v, g_general->cluster_name, text_len(g_general->cluster_name));
        });
}

int handler_cluster_comment(netsnmp_mib_handler*, netsnmp_handler_registration*,
                            netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    return scalar_request(
        "handler_cluster_comment", reqinfo, requests, false, [](netsnmp_variable_list* v) {
            set_text(v, g_general->cluster_comment, text_len(g_general->cluster_comment));
        });
}

int handler_cluster_status(netsnmp_mib_handler*, netsnmp_handler_registration*,
                           netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    return scalar_request(
        "handler_cluster_status", reqinfo, requests, false,
        [](netsnmp_variable_list* v) { set_integer(v, g_general->cluster_status); });
}

int handler_cluster_server_local_server_index(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                              netsnmp_agent_request_info* reqinfo,
                                              netsnmp_request_info* requests) {
    // The true selects the server kind: this value comes from g_server, unlike the other three
    // scalars, and so follows the server refresh and its time limit.
    return scalar_request(
        "handler_cluster_server_local_server_index", reqinfo, requests, true,
        [](netsnmp_variable_list* v) { set_integer(v, g_server->local_server_index); });
}

int clusterServerTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                               netsnmp_agent_request_info* reqinfo,
                               netsnmp_request_info* requests) {
    return table_request<clusterServerTable_entry>("clusterServerTable_handler", reqinfo, requests,
                                                   kServerColumns);
}

int clusterGroupTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                              netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    return table_request<clusterGroupTable_entry>("clusterGroupTable_handler", reqinfo, requests,
                                                  kGroupColumns);
}

netsnmp_variable_list* clusterServerTable_get_first_data_point(void** loop_context,
                                                               void** data_context,
                                                               netsnmp_variable_list* index,
                                                               netsnmp_iterator_info* info) {
    // The only place in a table request where the rows may be rebuilt. The result is ignored:
    // after a failure the walk runs over whatever the list still holds, which is nothing if the
    // cluster is down.
    handler_cluster_server();
    // The cursor must be set after the refresh, since a rebuild destroys the nodes an earlier
    // position referred to.
    g_server_cursor = clusterServerTable_head.begin();
    *loop_context = &g_server_cursor;
    // The first row is fetched like any later one, so an empty table returns null from here.
    return clusterServerTable_get_next_data_point(loop_context, data_context, index, info);
}

netsnmp_variable_list* clusterServerTable_get_next_data_point(void** loop_context,
                                                              void** data_context,
                                                              netsnmp_variable_list* index,
                                                              netsnmp_iterator_info*) {
    return next_point(clusterServerTable_head, loop_context, data_context, index,
                      &clusterServerTable_entry::clusterServerIndex);
}

netsnmp_variable_list* clusterGroupTable_get_first_data_point(void** loop_context,
                                                              void** data_context,
                                                              netsnmp_variable_list* index,
                                                              netsnmp_iterator_info* info) {
    // Refreshes before the cursor is set, as in the server hook. If this refresh finds the cluster
    // down, the server rows are cleared too.
    handler_cluster_group();
    g_group_cursor = clusterGroupTable_head.begin();
    *loop_context = &g_group_cursor;
    return clusterGroupTable_get_next_data_point(loop_context, data_context, index, info);
}

netsnmp_variable_list* clusterGroupTable_get_next_data_point(void** loop_context,
                                                             void** data_context,
                                                             netsnmp_variable_list* index,
                                                             netsnmp_iterator_info*) {
    // The member pointer tells the shared walk which field to report as the index, and it must be
    // the value shown in column 1.
    return next_point(clusterGroupTable_head, loop_context, data_context, index,
                      &clusterGroupTable_entry::clusterGroupIndex);
}
