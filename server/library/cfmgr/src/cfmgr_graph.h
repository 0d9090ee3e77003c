// The dependency graph of the groups of a new configuration, for the agent checks and the
// dynamic addition of resources.
#pragma once

#include <string>
#include <vector>

struct GraphNode {
    int res_id = 0;
    int depth = 0;
    int res_fineness = 1;  // 1 new in its group, 0 existing
    int res_active = 0;
    int res_xmlcheck = 0;
    int res_dynamicadd = 0;
    int graph_has_active_off_res = 0;
    std::string res_group, res_type, res_name;
    bool turn = false;      // an explicit dependency names a resource outside the group
    std::vector<int> arcs;  // nodes this one depends on
};

struct GroupGraph {
    std::string graph_name;
    std::vector<GraphNode> adjlist;
};

using GraphList = std::vector<GroupGraph>;

// Builds the graphs of every group of up/mox.conf against cur/mox.conf: 0 or -1 (also for
// a dependency cycle).
int get_graph_list(GraphList& graphs, const std::string& cur, const std::string& up);
// -1 on a read failure; the policy value (0 when missing) otherwise.
int GetCheckSupportLevel(const char* type, int mode);
void set_has_active_off_res_flag(GraphList& graphs);
// The resources of every group by group, then depth, then position.
std::vector<const GraphNode*> do_nodes_sort(const GraphList& graphs);
std::vector<const GraphNode*> get_dynamicadd_res_list(const std::vector<const GraphNode*>& order);
// 0 with *result 0 (an inactive existing resource or none), 1 (all active) or 2 (no group
// holds it); -1 without a graph list.
int check_group_active_off(const GraphList* graphs, const char* name, int* result);
// Runs the agent checks of the new resources: 0 all passed, -1 otherwise.
int cfmrg_check_config(const GraphList& graphs);

struct TRNCL_CONNECTION_INFO;
int set_active_flag(GraphList& graphs, TRNCL_CONNECTION_INFO* conns, const std::string& cur,
                    const std::string& up);
// Starts the selected new resources: 0, CFMGR_UPCOND_SUSPEND, or a failure.
int cfmrg_active_res(const GraphList* graphs, TRNCL_CONNECTION_INFO* conns, const std::string& cur,
                     const std::string& up, char* rscname);
