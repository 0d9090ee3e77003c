// Resource-prediction client without a prediction daemon: nothing to connect to, so every
// call fails and a record asked for says that no data is in use.
#include "moxrdl.h"

int rdl_init(void) {
    return 1;
}

int rdl_term(void) {
    return 1;
}

int rdl_get_resource_data(RDL_RSC_DATA_SRV* data) {
    if (data != nullptr) *data = RDL_RSC_DATA_SRV{};
    return 1;
}

int rdl_get_suitable_node(RDL_RSC_DATA_ALLSRV*) {
    return 1;
}
