// Scripted resource-prediction client for cluster tests, installed over a server's
// libmoxrdl: the figures and the suitable servers come from files of the server's tree.
//   work/rdl/data      "USE CPU MEMORY CPU_PREDICTED MEMORY_PREDICTED"; absent: no data (1)
//   work/rdl/suitable  names of the servers to mark suitable; absent: failure (1)
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "moxrdl.h"

namespace {

const char* const kData = "/opt/vek/kestravion/work/rdl/data";
const char* const kSuitable = "/opt/vek/kestravion/work/rdl/suitable";

}  // namespace

int rdl_init(void) {
    return 0;
}

int rdl_term(void) {
    return 0;
}

int rdl_get_resource_data(RDL_RSC_DATA_SRV* data) {
    *data = RDL_RSC_DATA_SRV{};
    FILE* f = std::fopen(kData, "r");
    if (f == nullptr) return 1;
    RDL_RSC_DATA_SRV d{};
    const int n = std::fscanf(f, "%d %lf %lf %lf %lf", &d.use, &d.cpu_resource_data_average,
                              &d.memory_resource_data_average, &d.cpu_predict_data_average,
                              &d.memory_predict_data_average);
    std::fclose(f);
    if (n != 5) return 2;
    *data = d;
    return 0;
}

int rdl_get_suitable_node(RDL_RSC_DATA_ALLSRV* all) {
    FILE* f = std::fopen(kSuitable, "r");
    if (f == nullptr) return 1;
    std::set<std::string> names;
    char name[256];
    while (std::fscanf(f, "%255s", name) == 1) names.insert(name);
    std::fclose(f);
    for (int i = 0; i < all->srvnum; ++i)
        all->data[i].target = names.count(all->data[i].srvname) != 0 ? 1 : 0;
    return 0;
}
