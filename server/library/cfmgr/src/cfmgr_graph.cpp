// Resource dependency graph: for every group of the new configuration its resources (new
// or existing in that group), their explicit "depend" entries and the type policies'
// default dependencies, the depth of each resource, and the agent-check and
// dynamic-addition flags. The files are read with libxml2 XPath over fixed expressions;
// names are compared in code and never pasted into an expression.
#include "cfmgr_graph.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstring>
#include <memory>

#include "cfmgr_int.h"

namespace {

// Lets unique_ptr release a parsed document with xmlFreeDoc. The xmlNode pointers passed around
// below belong to their document and are not freed on their own, so a Doc must outlive every node
// list taken from it.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc read_doc(const std::string& path) {
    // libxml2 is set up once before any thread parses: the settings library, which did it
    // at its start in every process, now loads the parser only when it has a file to parse.
    static const bool ready = (xmlInitParser(), true);
    (void)ready;
    // XML_PARSE_NONET forbids network access while parsing, and XML_PARSE_NOBLANKS drops blank
    // text nodes. A file that cannot be read or parsed gives a null Doc, which get_graph_list
    // checks.
    Doc d(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS));
    if (!d) CFLOG(1, "xmlParseFile(%s) is null!", path.c_str());
    return d;
}

// Elements the expression selects, in document order.
bool xpath_nodes(xmlDoc* doc, const char* expr, std::vector<xmlNode*>& out) {
    out.clear();
    xmlXPathContext* ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) {
        CFLOG(1, "xpath:%s xmlXPathNewContext is null!", expr);
        return false;
    }
    xmlXPathObject* obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
    if (obj == nullptr) {
        CFLOG(1, "xpath:%s xmlXPathEvalExpression is null!", expr);
        xmlXPathFreeContext(ctx);
        return false;
    }
    if (obj->nodesetval != nullptr)
        for (int i = 0; i < obj->nodesetval->nodeNr; ++i)
            out.push_back(obj->nodesetval->nodeTab[i]);
    else
        CFLOG(4, "xmlXPathNodeSetIsEmpty(xpath_prop:%s)!", expr);
    // This frees the result set but not the nodes in it, which belong to the document, so the
    // pointers copied to out stay valid.
    xmlXPathFreeObject(obj);
    xmlXPathFreeContext(ctx);
    return true;
}

// xmlGetProp returns an allocated copy that must go back through xmlFree. A missing attribute is a
// failure here, and out then keeps its old content.
bool name_of(xmlNode* n, std::string& out) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>("name"));
    if (v == nullptr) {
        CFLOG(1, "xmlGetProp is null!");
        return false;
    }
    out = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return true;
}

// Looks at direct children only. The type test is needed because text and comment nodes stand in
// the same sibling list.
std::vector<xmlNode*> children(xmlNode* parent, const char* tag) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = parent->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE &&
            std::strcmp(reinterpret_cast<const char*>(c->name), tag) == 0)
            out.push_back(c);
    return out;
}

// The first element of `all` whose name attribute is `name`.
xmlNode* named(const std::vector<xmlNode*>& all, const std::string& name) {
    for (xmlNode* n : all) {
        std::string v;
        xmlChar* p = xmlGetProp(n, reinterpret_cast<const xmlChar*>("name"));
        // An element without a name is passed over, whereas name_of treats it as an error.
        if (p == nullptr) continue;
        v = reinterpret_cast<const char*>(p);
        xmlFree(p);
        if (v == name) return n;
    }
    return nullptr;
}

// Cuts everything up to the last slash or backslash, so "a/b" gives "b"; text without either comes
// back whole.
std::string get_last_item(const std::string& s) {
    const size_t at = s.find_last_of("/\\");
    return at == std::string::npos ? s : s.substr(at + 1);
}

// Splits at the first "@", so "disk@d1" gives "disk" and "d1". Either part may have at most 31
// characters; an empty part is accepted.
int parse_type_at_name(const std::string& entry, std::string& type, std::string& name) {
    const size_t at = entry.find('@');
    if (at == std::string::npos) {
        CFLOG(1, "parse_type_at_name failed.");
        return -1;
    }
    type = entry.substr(0, at);
    name = entry.substr(at + 1);
    if (type.size() > 31) {
        CFLOG(1, "resource type too long!");
        return -1;
    }
    if (name.size() > 31) {
        CFLOG(1, "resource name too long!");
        return -1;
    }
    return 0;
}

// The resources (type, name) of group g in a document; -1 on a malformed entry.
int group_resources(xmlDoc* doc, const std::string& g,
                    std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    std::vector<xmlNode*> groups;
    if (!xpath_nodes(doc, "/root/group", groups)) return -1;
    xmlNode* grp = named(groups, g);
    // A group missing from the document gives an empty list and not an error. For a group that is
    // new in the upload this makes every resource in it count as new.
    if (grp == nullptr) return 0;
    for (xmlNode* r : children(grp, "resource")) {
        std::string entry, type, name;
        if (!name_of(r, entry) || parse_type_at_name(entry, type, name) != 0) return -1;
        out.emplace_back(type, name);
    }
    return 0;
}

// Reads the default dependencies of a type from its policy as a comma-separated list. When the
// value cannot be read, out stays empty and the result is still 0, which build_group takes as "no
// default".
int GetDependRsc(const char* type, std::string& out) {
    out.clear();
    if (type == nullptr || type[0] == '\0') return -1;
    // The type becomes part of a policy name and of a path, so only letters, digits, "_" and "-"
    // are let through; a slash or a dot is refused before anything is loaded.
    for (const char* p = type; *p != '\0'; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) return -1;
    if (xmllib_load_policy(type) != 0) return -1;
    char buf[1024] = {};
    int size = sizeof buf;
    const std::string path = std::string("/root/resource/") + type + "/dependtype";
    if (xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size) == 0) out = buf;
    // The policy is unloaded whether or not the value was read, which keeps load and unload in
    // balance.
    return xmllib_unload_policy(type) == 0 ? 0 : -1;
}

// Depth by colour-marked depth-first search; false on a cycle.
bool depth_of(GroupGraph& g, int i, std::vector<int>& colour) {
    // Colour 0 is not visited, 1 is on the path being followed and 2 is finished. Meeting 1 again
    // means the path came back to itself. For a depending on b and b on c, the depths are c 0, b 1
    // and a 2.
    if (colour[i] == 2) return true;
    if (colour[i] == 1) {
        CFLOG(1, "dependency cycle at %s in group %s!", g.adjlist[i].res_name.c_str(),
              g.graph_name.c_str());
        return false;
    }
    colour[i] = 1;
    int depth = 0;
    for (int a : g.adjlist[i].arcs) {
        if (!depth_of(g, a, colour)) return false;
        depth = std::max(depth, g.adjlist[a].depth + 1);
    }
    g.adjlist[i].depth = depth;
    colour[i] = 2;
    return true;
}

// Builds one group's graph in three passes: the nodes, their arcs (explicit ones first, then type
// defaults) and the depths. Returns -1 on a malformed entry, an unreadable policy or a dependency
// cycle.
int build_group(xmlDoc* updoc, xmlDoc* curdoc, const std::string& g, GroupGraph& graph) {
    std::vector<std::pair<std::string, std::string>> fresh, old;
    if (group_resources(updoc, g, fresh) != 0 || group_resources(curdoc, g, old) != 0) return -1;
    graph.graph_name = g;
    for (size_t i = 0; i < fresh.size(); ++i) {
        GraphNode n;
        // res_id equals the node's index in adjlist, and arcs hold these ids as indexes.
        // Reordering or removing nodes later would break depth_of.
        n.res_id = static_cast<int>(i);
        n.res_group = g;
        n.res_type = get_last_item(fresh[i].first);
        n.res_name = fresh[i].second;
        // Type and name must both match within the same group, so a resource moved here from
        // another group is not marked as existing.
        for (const auto& o : old)
            if (o == fresh[i]) n.res_fineness = 0;
        graph.adjlist.push_back(std::move(n));
    }
    // Needs the finished node list, which is why arcs are added in a later loop. Returns -1 for a
    // name outside this group.
    auto index_of = [&graph](const std::string& name) {
        for (const auto& n : graph.adjlist)
            if (n.res_name == name) return n.res_id;
        return -1;
    };
    for (auto& n : graph.adjlist) {
        std::vector<xmlNode*> typed;
        if (!xpath_nodes(updoc, "/root/resource/*", typed)) return -1;
        std::vector<xmlNode*> same_type;
        for (xmlNode* t : typed)
            if (n.res_type == reinterpret_cast<const char*>(t->name)) same_type.push_back(t);
        xmlNode* rsc = named(same_type, n.res_name);
        // No definition element for this resource means no explicit dependencies, so the defaults
        // of its type apply below.
        if (rsc == nullptr) continue;
        for (xmlNode* d : children(rsc, "depend")) {
            std::string target;
            if (!name_of(d, target)) return -1;
            const int at = index_of(target);
            if (at >= 0) {
                CFLOG(4, "%s depend on %s", n.res_name.c_str(), target.c_str());
                n.arcs.push_back(at);
            } else {
                CFLOG(4, "link resc_name:%s to name_prop:%s", n.res_name.c_str(), target.c_str());
                // The target is not in this group, so no arc can be drawn. The flag still records
                // that an explicit dependency exists, which keeps the type defaults from being
                // added.
                n.turn = true;
            }
        }
    }
    for (auto& n : graph.adjlist) {
        // Defaults are for resources without any explicit "depend" entry.
        if (!n.arcs.empty() || n.turn) continue;
        std::string list;
        if (GetDependRsc(n.res_type.c_str(), list) != 0) {
            CFLOG(1, "GetDependRsc is null!");
            return -1;
        }
        const size_t b = list.find_first_not_of(' ');
        list = b == std::string::npos ? "" : list.substr(b, list.find_last_not_of(' ') - b + 1);
        if (list.empty()) {
            CFLOG(4, "it is fip or vip, <dependtype></dependtype>");
            continue;
        }
        size_t pos = 0;
        // For "fip,vip" the items are "fip" and "vip", and each adds an arc to every resource of
        // that type in the group. With a trailing comma pos reaches list.size(), where substr
        // gives an empty item that is skipped.
        while (pos <= list.size()) {
            const size_t comma = list.find(',', pos);
            const std::string item =
                list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!item.empty())
                for (const auto& m : graph.adjlist)
                    if (m.res_type == item) n.arcs.push_back(m.res_id);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    std::vector<int> colour(graph.adjlist.size(), 0);
    for (size_t i = 0; i < graph.adjlist.size(); ++i)
        if (!depth_of(graph, static_cast<int>(i), colour)) return -1;
    return 0;
}

}  // namespace

std::vector<GroupGraph>* g_graph_list = nullptr;

// Reads a flag from a type's policy: mode 0 reads "compcheck", any other mode "dynamic". A missing
// path gives 0, while a refused type name or a failed load, read or unload gives -1.
int GetCheckSupportLevel(const char* type, int mode) {
    if (type == nullptr || type[0] == '\0') return -1;
    for (const char* p = type; *p != '\0'; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) return -1;
    if (xmllib_load_policy(type) != 0) return -1;
    int32_t v = 0;
    int size = sizeof v;
    const std::string path = std::string("/root/") + type + (mode == 0 ? "/compcheck" : "/dynamic");
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
    int result = rc == 0 ? v : rc == MOX_XMLERR_NOTEXIST_PATH ? 0 : -1;
    if (xmllib_unload_policy(type) != 0) result = -1;
    return result;
}

// Entry point of the graph: parses both files, builds one graph for each group of the upload
// configuration and then adds the policy flags. Failure of a single group empties the whole list,
// so callers never see part of the groups. Groups found only in the current configuration do not
// appear.
int get_graph_list(GraphList& graphs, const std::string& cur, const std::string& up) {
    graphs.clear();
    Doc updoc = read_doc(up + "/mox.conf");
    Doc curdoc = read_doc(cur + "/mox.conf");
    if (!updoc || !curdoc) return -1;
    std::vector<xmlNode*> groups;
    if (!xpath_nodes(updoc.get(), "/root/group", groups)) {
        CFLOG(1, "get_grp_name_list(%s) failed(%d)!", up.c_str(), -1);
        return -1;
    }
    for (xmlNode* gn : groups) {
        std::string g;
        GroupGraph graph;
        if (!name_of(gn, g) || build_group(updoc.get(), curdoc.get(), g, graph) != 0) {
            graphs.clear();
            return -1;
        }
        graphs.push_back(std::move(graph));
    }
    for (auto& graph : graphs) {
        for (auto& n : graph.adjlist) {
            // Only the value 1 turns a flag on. A failed policy read gives -1 and so counts as
            // "not supported", without failing the graph.
            n.res_xmlcheck = GetCheckSupportLevel(n.res_type.c_str(), 0) == 1;
            n.res_dynamicadd = GetCheckSupportLevel(n.res_type.c_str(), 1) == 1;
        }
    }
    return 0;
}

// Needs res_active filled in beforehand. The flag is stored on new resources and is 1 when an
// existing resource of the group is inactive or the group has none: two existing with one inactive
// give 1, two active ones give 0.
void set_has_active_off_res_flag(GraphList& graphs) {
    for (auto& g : graphs) {
        int existing = 0, inactive = 0;
        for (const auto& n : g.adjlist) {
            if (n.res_fineness != 0) continue;
            ++existing;
            if (!n.res_active) ++inactive;
        }
        const int flag = inactive > 0 || existing == 0 ? 1 : 0;
        for (auto& n : g.adjlist)
            if (n.res_fineness == 1) n.graph_has_active_off_res = flag;
    }
}

// Lists the resources group by group, by rising depth, so each comes after those of its group it
// depends on. The pointers lead into graphs, which must stay alive and unchanged while the list is
// used.
std::vector<const GraphNode*> do_nodes_sort(const GraphList& graphs) {
    std::vector<const GraphNode*> order;
    for (const auto& g : graphs) {
        CFLOG(4, "Do Group:%s", g.graph_name.c_str());
        // Without cycles the longest chain in a group of n resources has depth n - 1, so counting
        // d up to the group size reaches every node.
        for (size_t d = 0; d < g.adjlist.size(); ++d)
            for (const auto& n : g.adjlist)
                if (n.depth == static_cast<int>(d)) order.push_back(&n);
    }
    return order;
}

// Selects new resources whose type allows dynamic addition and whose group has no inactive
// existing resource. The dependency order of the input is kept, so do_nodes_sort and
// set_has_active_off_res_flag must run first.
std::vector<const GraphNode*> get_dynamicadd_res_list(const std::vector<const GraphNode*>& order) {
    std::vector<const GraphNode*> out;
    for (const GraphNode* n : order) {
        if (n->res_fineness == 1 && n->res_dynamicadd == 1 && n->graph_has_active_off_res == 0) {
            CFLOG(4, "%s add to dynamicadd_res_list", n->res_name.c_str());
            out.push_back(n);
        }
    }
    return out;
}

// Looks up the group that holds the resource called name. *result becomes 0 when a new resource
// there carries the active-off flag, 1 when none does, which includes a group without new
// resources, and 2 when no group has that name. A null list returns -1 and leaves *result alone.
int check_group_active_off(const GraphList* graphs, const char* name, int* result) {
    if (graphs == nullptr) {
        CFLOG(1, "l_g is null!");
        return -1;
    }
    for (const auto& g : *graphs) {
        bool has = false;
        for (const auto& n : g.adjlist) has = has || n.res_name == name;
        if (!has) continue;
        *result = 1;
        for (const auto& n : g.adjlist)
            if (n.res_fineness == 1 && n.graph_has_active_off_res == 1) *result = 0;
        return 0;
    }
    *result = 2;
    return 0;
}
