// Usage prediction: an ARIMA(p, d, q) model per series (p, q 0-4, d 0-2) chosen by the
// smallest information criterion, estimated by the daemon's own iterative least squares, and
// 30 predicted values. The quirks of the estimation are part of what the daemon predicts and
// are kept: the AR sums start at t = p, the residual array is not cleared between candidates,
// every product passes the guard, the criterion sums all 120 residual entries, and the final
// fit does not look at the stop request.
#pragma once

#include "rd.h"

#define RDANALY_MAX 500
#define RDANALY_MEASURE 120
#define RDANALY_PREDICT 30
#define RDANALY_ORDER_MAX 5
#define RDANALY_CALC 300

struct RDANALY_DATA_INFO {
    int measure_count;  // n, always 120
    int pre_count;      // always 30
    double measure_ave;
    double measure[RDANALY_MAX];
    double diff[RDANALY_MAX];  // the working series
    double pre[RDANALY_MAX];
    double U[RDANALY_MAX];  // residuals of the last estimation step
};

struct RDANALY_ORDER_INFO {
    int ar;  // p
    int d;
    int ma;  // q
    int calc;
};

struct RDANALY_COEF_INFO {
    double phi[RDANALY_ORDER_MAX];
    double theta[RDANALY_ORDER_MAX];
    int diff[RDANALY_ORDER_MAX];
};

void rdanaly_init_data(RDANALY_DATA_INFO* data);
void rdanaly_init_order(RDANALY_ORDER_INFO* order);
void rdanaly_init_coef(RDANALY_COEF_INFO* coef);

int rdanaly_start(void);
int rdanaly_statistics_analyze(RDANALY_DATA_INFO* data);
// 0 converged, 1 not yet, 2 abandoned (product guard or zero denominator).
int rdanaly_get_arima_parametor(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                                RDANALY_COEF_INFO* coef);
double rdanaly_get_aic(const RDANALY_ORDER_INFO* order, const RDANALY_DATA_INFO* data,
                       const RDANALY_COEF_INFO* coef);
void rdanaly_predict_arima(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                           const RDANALY_COEF_INFO* coef);
void rdanaly_predict_arma(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                          const RDANALY_COEF_INFO* coef);
// The working series of difference order d (the mean removed for d = 0).
void rdanaly_prepare(RDANALY_DATA_INFO* data, int d);
void rdanaly_diff(const double* series, double* result, int d, int length);
void rdanaly_get_binomial_theorem(int d, int* result);
double rdanaly_get_mean(const double* series, int length);
int rdanaly_check_multiply(double a, double b);
int rdanaly_output_file(const double* cpu_util, const double* mem_used, double total);
void rdanaly_sleep(int milliseconds);
int rdanaly_localtime(time_t t, struct tm* out);
