// The choice of suitable failover servers: each candidate's figures as ratios of the
// largest among the candidates, predictions weighted in when every candidate has them, and
// every server within the election margin of the best total marked.
#include <memory>
#include <new>
#include <vector>

#include "rdl_local.h"

namespace {

// The largest value of each figure among the candidates, which serves as the divisor for the
// ratios, and the best total.
struct RDL_DATA_MAX {
    double cpu_resrouce_max, memory_resrouce_max, cpu_predict_max, memory_predict_max, total_max;
};
struct RDL_DATA_RATIO {
    double cpu_resource_ratio, memory_resource_ratio, cpu_predict_ratio, memory_predict_ratio,
        resrouce_total_ratio, predict_total_ratio, total_ratio;
};
struct RDL_RSC_DATA {
    double cpu_resource, mem_resource, cpu_resource_ratio, mem_resource_ratio, resource_total;
};
// The two ratios here already include the policy's weight, while those in RDL_DATA_RATIO are
// unweighted.
struct RDL_PDT_DATA {
    double cpu_predict, mem_predict, cpu_predict_ratio, mem_predict_ratio, predict_total;
};

// When the largest value is 0, all candidates get 0 for that figure instead of a division by zero.
double ratio(double value, double max) {
    return max == 0 ? 0 : value / max;
}

void end_line() {
    RDL_INFO("rdl_get_suitable_node End.");
}

}  // namespace

// Works in three passes: collect the figures and their maxima, turn them into one total per
// server, then mark the servers near the best total. The failing returns all come before the last
// pass, so they leave the targets as they were.
int rdl_get_suitable_node(RDL_RSC_DATA_ALLSRV* res_data_allsrv_p) {
    if (res_data_allsrv_p == nullptr) return 1;
    if (rdl_ensure_init() != 0) return 1;
    RDL_INFO("rdl_get_suitable_node Start.");
    const int n = res_data_allsrv_p->srvnum;
    if (n <= 0) {
        RDL_ERROR("srvnum failure. rdl_get_suitable_node abend. srvnum = %d", n);
        end_line();
        return 1;
    }
    RDL_RSC_DATA_ONE* data = res_data_allsrv_p->data;
    RDL_INFO("res_data_allsrv_p->srvnum = %d", n);
    for (int i = 0; i < n; ++i) {
        const RDL_RSC_DATA_SRV& r = data[i].rscdata;
        RDL_INFO("res_data_allsrv_p->data[%d].srvname = %s", i, data[i].srvname);
        RDL_INFO("res_data_allsrv_p->data[%d].rscdata.cpu_resource_data_average = %f", i,
                 r.cpu_resource_data_average);
        RDL_INFO("res_data_allsrv_p->data[%d].rscdata.memory_resource_data_average = %f", i,
                 r.memory_resource_data_average);
        RDL_INFO("res_data_allsrv_p->data[%d].rscdata.cpu_predict_data_average= %f", i,
                 r.cpu_predict_data_average);
        RDL_INFO("res_data_allsrv_p->data[%d].rscdata.memory_predict_data_average= %f", i,
                 r.memory_predict_data_average);
    }
    const auto count = static_cast<size_t>(n);
    // The nothrow form turns a lack of memory into the return value 1 rather than an exception
    // through the exported call. The owners free whatever was allocated on each return.
    std::unique_ptr<RDL_DATA_MAX> max(new (std::nothrow) RDL_DATA_MAX{});
    std::unique_ptr<RDL_DATA_RATIO[]> ratios(new (std::nothrow) RDL_DATA_RATIO[count]{});
    std::unique_ptr<RDL_RSC_DATA[]> rsc(new (std::nothrow) RDL_RSC_DATA[count]{});
    std::unique_ptr<RDL_PDT_DATA[]> pdt(new (std::nothrow) RDL_PDT_DATA[count]{});
    std::unique_ptr<int32_t[]> candidates(new (std::nothrow) int32_t[count]{});
    if (!max || !ratios || !rsc || !pdt || !candidates) {
        RDL_ERROR("malloc failure. rdl_get_suitable_node abend.");
        end_line();
        return 1;
    }

    // All or nothing: a single 0 in one server's predictions turns them off for every server, as
    // totals with and without a predicted share could not be compared.
    bool predictions = true;
    for (size_t i = 0; i < count; ++i) {
        const RDL_RSC_DATA_SRV& r = data[i].rscdata;
        rsc[i].cpu_resource = r.cpu_resource_data_average;
        rsc[i].mem_resource = r.memory_resource_data_average;
        pdt[i].cpu_predict = r.cpu_predict_data_average;
        pdt[i].mem_predict = r.memory_predict_data_average;
        if (pdt[i].cpu_predict == 0 || pdt[i].mem_predict == 0) predictions = false;
        // The first server seeds each maximum, so the result does not depend on the zero the
        // structure starts with.
        if (i == 0 || rsc[i].cpu_resource > max->cpu_resrouce_max)
            max->cpu_resrouce_max = rsc[i].cpu_resource;
        if (i == 0 || rsc[i].mem_resource > max->memory_resrouce_max)
            max->memory_resrouce_max = rsc[i].mem_resource;
        if (i == 0 || pdt[i].cpu_predict > max->cpu_predict_max)
            max->cpu_predict_max = pdt[i].cpu_predict;
        if (i == 0 || pdt[i].mem_predict > max->memory_predict_max)
            max->memory_predict_max = pdt[i].mem_predict;
    }

    const double weight = rdl_policy().predict_data_weight;
    // With CPU 80 and memory 4000 against CPU 40 and memory 8000, the ratios are 1 and 0.5 against
    // 0.5 and 1, so both servers have a resource total of 1.5. Ratios put percentages and
    // kilobytes on one scale.
    for (size_t i = 0; i < count; ++i) {
        RDL_DATA_RATIO& q = ratios[i];
        q.cpu_resource_ratio = rsc[i].cpu_resource_ratio =
            ratio(rsc[i].cpu_resource, max->cpu_resrouce_max);
        q.memory_resource_ratio = rsc[i].mem_resource_ratio =
            ratio(rsc[i].mem_resource, max->memory_resrouce_max);
        q.resrouce_total_ratio = rsc[i].resource_total =
            rsc[i].cpu_resource_ratio + rsc[i].mem_resource_ratio;
        if (predictions) {
            q.cpu_predict_ratio = ratio(pdt[i].cpu_predict, max->cpu_predict_max);
            q.memory_predict_ratio = ratio(pdt[i].mem_predict, max->memory_predict_max);
            // At the default weight 0.7 the predicted part reaches at most 1.4, against 2 for the
            // current part.
            pdt[i].cpu_predict_ratio = q.cpu_predict_ratio * weight;
            pdt[i].mem_predict_ratio = q.memory_predict_ratio * weight;
            pdt[i].predict_total = pdt[i].cpu_predict_ratio + pdt[i].mem_predict_ratio;
        } else {
            pdt[i].predict_total = 0;
        }
        q.predict_total_ratio = pdt[i].predict_total;
        q.total_ratio = rsc[i].resource_total + pdt[i].predict_total;
        if (i == 0 || q.total_ratio > max->total_max) max->total_max = q.total_ratio;
    }

    // With a best total of 1.5 and the default margin 0.2 the line is at 1.3: a server with 1.4 is
    // in, one with 0.5 is out.
    const double srv_point = max->total_max - rdl_policy().elect_margin;
    RDL_INFO("srv_point = %f", srv_point);
    size_t ncand = 0;
    int target_flg = 0;
    for (size_t i = 0; i < count; ++i) {
        RDL_INFO("srvname:%s, resource_total_ratio:%f", data[i].srvname, rsc[i].resource_total);
        RDL_INFO("srvname:%s, predict_total_ratio:%f", data[i].srvname, pdt[i].predict_total);
        RDL_INFO("srvname:%s, total_ratio:%f", data[i].srvname, ratios[i].total_ratio);
        data[i].target = 0;
        // The comparison is strict, so a margin of 0 would leave out even the best server.
        if (ratios[i].total_ratio > srv_point) {
            candidates[ncand++] = static_cast<int32_t>(i);
            // Among the candidates, those whose weighted prediction exceeds their current total
            // are preferred: a current total of 1.0 against predicted ratios 0.9 and 0.8 gives 1.0
            // - 1.19, below 0. Without predictions the difference cannot be negative for figures
            // in range.
            if (rsc[i].resource_total - pdt[i].predict_total < 0) {
                data[i].target = 1;
                target_flg = 1;
            }
        }
    }
    RDL_INFO("target_flg = %d", target_flg);
    // No candidate was preferred, so all of them are chosen. A lone server with predictions ends
    // here at the default weight: 2 - 1.4 is not below 0, yet it is within the margin of its own
    // total.
    if (target_flg == 0)
        for (size_t k = 0; k < ncand; ++k) data[candidates[k]].target = 1;

    if (!predictions) RDL_INFO("Predict_data not use.");
    for (size_t i = 0; i < count; ++i)
        RDL_INFO("srvname = %s : target = %d", data[i].srvname, data[i].target);
    end_line();
    return 0;
}
