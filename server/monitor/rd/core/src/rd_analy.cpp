// The model search and the estimation step of the usage prediction.
#include "rd_analy.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Chooses a model for one measured series, fits its coefficients by repeated small corrections and
// extends the series with forecasts. rdanaly_statistics_analyze drives the work: for each
// candidate it prepares the working series, resets the coefficients, repeats the estimation step
// until it settles, gives up or reaches the limit, and scores the residuals. The winner is then
// fitted again and one of two predictors fills pre. Results travel through RDANALY_DATA_INFO: diff
// feeds the step, the step leaves U, and both the score and the predictors read U, so the order of
// calls matters.
constexpr double kMax = 1.7976931348623157e308;
constexpr double kMin = 2.2250738585072014e-308;
constexpr double kTolerance = 1e-6;

// The derivative tables, zeroed at every step; the analysis runs on the data thread only.
struct Derivatives {
    // Row k - 1 holds, for each time t, the derivative of residual U[t] with respect to
    // coefficient k: theta here, phi in ar.
    double ma[RDANALY_ORDER_MAX][RDANALY_MAX];
    double ar[RDANALY_ORDER_MAX][RDANALY_MAX];
};
Derivatives g_z;

// a * b into `out` unless the guard refuses the product.
bool guarded(double a, double b, double& out) {
    if (rdanaly_check_multiply(a, b) != 0) return false;
    out = a * b;
    return true;
}

}  // namespace

void rdanaly_init_data(RDANALY_DATA_INFO* data) {
    data->measure_count = RDANALY_MEASURE;
    data->pre_count = RDANALY_PREDICT;
    data->measure_ave = 0;
    // Clears measure as well, so a caller fills it after this call. U[0] depends on this zero: the
    // estimation step starts at t = 1 and only reads U[0].
    for (int i = 0; i < RDANALY_MEASURE; ++i)
        data->measure[i] = data->diff[i] = data->pre[i] = data->U[i] = 0;
}

void rdanaly_init_order(RDANALY_ORDER_INFO* order) {
    *order = RDANALY_ORDER_INFO{0, 0, 0, RDANALY_CALC};
}

// The starting point of a fit: with p = 1 and q = 0 the first step computes U[t] = w[t] - 0.5 *
// w[t - 1]. Without this reset a candidate would continue from its predecessor's coefficients.
void rdanaly_init_coef(RDANALY_COEF_INFO* coef) {
    for (int i = 0; i < RDANALY_ORDER_MAX; ++i) {
        coef->phi[i] = 0.5;
        coef->theta[i] = 0;
        coef->diff[i] = 0;
    }
}

// Returns 2 when the product would pass the largest double or fall below the smallest normal one.
// Dividing the limit by one factor tests this without forming the product: 1e200 and 1e200 give 2,
// since 1e200 > kMax / 1e200, about 1.8e108.
int rdanaly_check_multiply(double a, double b) {
    if (a == 0 || b == 0) return 0;
    const double fa = std::fabs(a);
    const double fb = std::fabs(b);
    if (fb > 1 && fb <= kMax) return fa > kMax / fb ? 2 : 0;
    if (fa > 1 && fa <= kMax) return fb > kMax / fa ? 2 : 0;
    // Finite factors that get here are both at most 1 in size, so only underflow is left to test:
    // 1e-200 and 1e-200 give 2.
    return fa < kMin / fb ? 2 : 0;
}

double rdanaly_get_mean(const double* series, int length) {
    if (length <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < length; ++i) sum += series[i];
    return sum / length;
}

void rdanaly_get_binomial_theorem(int d, int* result) {
    // For d = 0 the result stays untouched, all zeros in rdanaly_diff, so rdanaly_prepare needs
    // its own branch for that order.
    if (d < 1) return;
    result[0] = 1;
    // Multiplying before dividing keeps the integer division exact: d = 2 gives 1, then 1 * 2 / 1
    // = 2, then 2 * 1 / 2 = 1.
    for (int j = 1; j <= d; ++j) result[j] = result[j - 1] * (d - j + 1) / j;
}

void rdanaly_diff(const double* series, double* result, int d, int length) {
    int bin[RDANALY_ORDER_MAX + 1] = {};
    rdanaly_get_binomial_theorem(d, bin);
    // d = 2 yields series[t] - 2 * series[t + 1] + series[t + 2]. Only length - d values come out;
    // the tail of result keeps its old content.
    for (int t = 0; t < length - d; ++t) {
        double w = 0;
        for (int j = 0; j <= d; ++j) w += ((d - j) % 2 == 0 ? 1 : -1) * bin[j] * series[t + j];
        result[t] = w;
    }
}

void rdanaly_prepare(RDANALY_DATA_INFO* data, int d) {
    const int n = data->measure_count;
    if (d == 0) {
        data->measure_ave = rdanaly_get_mean(data->measure, n);
        for (int t = 0; t < n; ++t) data->diff[t] = data->measure[t] - data->measure_ave;
    } else {
        rdanaly_diff(data->measure, data->diff, d, n);
    }
}

// One step: residuals from the current coefficients, their derivatives, then a correction of each
// coefficient. The coefficients change only at the end, so a return of 2 leaves them as they were,
// though U may be partly rewritten.
int rdanaly_get_arima_parametor(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                                RDANALY_COEF_INFO* coef) {
    const int p = order->ar;
    const int q = order->ma;
    const int m = data->measure_count - order->d;
    const double* w = data->diff;
    double* U = data->U;
    double product = 0;

    for (int t = 1; t < m; ++t) {
        U[t] = w[t];
        for (int k = 1; k <= q && k <= t; ++k) {
            if (!guarded(coef->theta[k - 1], U[t - k], product)) return 2;
            U[t] -= product;
        }
        for (int k = 1; k <= p && k <= t; ++k) {
            if (!guarded(coef->phi[k - 1], w[t - k], product)) return 2;
            U[t] -= product;
        }
    }

    // The loops below subtract into z[t], so values left from the previous step would leak into
    // this one.
    std::memset(&g_z, 0, sizeof g_z);
    for (int k = 1; k <= q; ++k) {
        double* z = g_z.ma[k - 1];
        for (int t = 1; t < m; ++t) {
            if (t >= k) z[t] -= U[t - k];
            for (int j = 1; j <= q && j <= t; ++j) {
                if (!guarded(coef->theta[j - 1], z[t - j], product)) return 2;
                z[t] -= product;
            }
        }
    }
    for (int k = 1; k <= p; ++k) {
        double* z = g_z.ar[k - 1];
        for (int t = 1; t < m; ++t) {
            if (t >= k) z[t] -= w[t - k];
            for (int j = 1; j <= q && j <= t; ++j) {
                if (!guarded(coef->theta[j - 1], z[t - j], product)) return 2;
                z[t] -= product;
            }
        }
    }

    double n_ma[RDANALY_ORDER_MAX] = {}, d_ma[RDANALY_ORDER_MAX] = {};
    double n_ar[RDANALY_ORDER_MAX] = {}, d_ar[RDANALY_ORDER_MAX] = {};
    for (int k = 1; k <= q; ++k) {
        const double* z = g_z.ma[k - 1];
        for (int t = 0; t < m; ++t) {
            if (!guarded(U[t], z[t], product)) return 2;
            n_ma[k - 1] += product;
            if (!guarded(z[t], z[t], product)) return 2;
            d_ma[k - 1] += product;
        }
    }
    for (int k = 1; k <= p; ++k) {
        const double* z = g_z.ar[k - 1];
        for (int t = p; t < m; ++t) {
            if (!guarded(U[t], z[t], product)) return 2;
            n_ar[k - 1] += product;
            if (!guarded(z[t], z[t], product)) return 2;
            d_ar[k - 1] += product;
        }
    }
    // All coefficients share one denominator, the sum of every squared derivative. With p = q = 0
    // it is 0, so the step returns 2 and the search drops the models without coefficients.
    double denominator = 0;
    for (int k = 0; k < q; ++k) denominator += d_ma[k];
    for (int k = 0; k < p; ++k) denominator += d_ar[k];
    if (denominator == 0) return 2;

    bool converged = true;
    for (int k = 0; k < q; ++k) {
        const double change = n_ma[k] / denominator;
        coef->theta[k] -= change;
        // The negated comparison makes a NaN change count as not converged.
        if (!(std::fabs(change) < kTolerance)) converged = false;
    }
    for (int k = 0; k < p; ++k) {
        const double change = n_ar[k] / denominator;
        coef->phi[k] -= change;
        if (!(std::fabs(change) < kTolerance)) converged = false;
    }
    return converged ? 0 : 1;
}

double rdanaly_get_aic(const RDANALY_ORDER_INFO* order, const RDANALY_DATA_INFO* data,
                       const RDANALY_COEF_INFO*) {
    const int n = data->measure_count;
    double sum = 0;
    for (int t = 0; t < n; ++t) sum += data->U[t] * data->U[t];
    const double variance = sum / n;
    // Lower is better. Each extra order costs 2, so with n = 120 it pays only if the variance
    // drops by more than about 1.7 percent (exp(-2 / 120) is 0.983).
    return n * std::log(2 * M_PI) + n * std::log(variance) + n +
           2.0 * (order->ar + order->d + order->ma);
}

void rdanaly_predict_arima(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                           const RDANALY_COEF_INFO* coef) {
    const int n = data->measure_count;
    const int p = order->ar;
    const int d = order->d;
    const int q = order->ma;
    int bin[RDANALY_ORDER_MAX + 1] = {};
    rdanaly_get_binomial_theorem(d, bin);
    double a[RDANALY_ORDER_MAX + 1] = {};
    for (int j = 0; j <= d; ++j) a[j] = (j % 2 == 0 ? 1 : -1) * bin[j];
    double s[2 * RDANALY_ORDER_MAX + 1] = {};
    // Folds differencing and phi into weights on the undifferenced values. For d = 1, p = 1 and
    // phi 0.5, a is 1, -1, so s[1] = 1.5 and s[2] = -0.5.
    for (int k = 1; k <= d + p; ++k) {
        s[k] = k <= d ? -a[k] : 0;
        for (int i = 1; i <= p; ++i)
            for (int j = 0; j <= d; ++j)
                if (i + j == k) s[k] += coef->phi[i - 1] * a[j];
    }
    // Past the measured values y reads earlier forecasts, so pre must be filled in ascending h.
    auto y = [&](int t) { return t < n ? data->measure[t] : data->pre[t - n]; };
    for (int h = 0; h < data->pre_count; ++h) {
        double value = 0;
        for (int k = 1; k <= d + p; ++k) value += s[k] * y(n + h - k);
        // Residuals of future times count as 0, so lags up to h drop out. U is indexed like the
        // differenced series, hence the - d: n = 120, d = 1, h = 0, k = 1 reads U[118], its last
        // residual.
        for (int k = h + 1; k <= q; ++k) value += coef->theta[k - 1] * data->U[n - d + h - k];
        data->pre[h] = value;
    }
}

void rdanaly_predict_arma(const RDANALY_ORDER_INFO* order, RDANALY_DATA_INFO* data,
                          const RDANALY_COEF_INFO* coef) {
    const int n = data->measure_count;
    const int p = order->ar;
    const int q = order->ma;
    double phi_sum = 0;
    for (int k = 0; k < p; ++k) phi_sum += coef->phi[k];
    // Puts back the mean that rdanaly_prepare removed: mean 40 and phi 0.5 give c = 20, so with q
    // = 0 a last value of 50 forecasts 20 + 25 = 45.
    const double c = data->measure_ave * (1 - phi_sum);
    auto y = [&](int t) { return t < n ? data->measure[t] : data->pre[t - n]; };
    for (int h = 0; h < data->pre_count; ++h) {
        double value = c;
        for (int k = 1; k <= p; ++k) value += coef->phi[k - 1] * y(n + h - k);
        for (int k = h + 1; k <= q; ++k) value += coef->theta[k - 1] * data->U[n + h - k];
        data->pre[h] = value;
    }
}

int rdanaly_statistics_analyze(RDANALY_DATA_INFO* data) {
    RDANALY_ORDER_INFO order{};
    RDANALY_ORDER_INFO chosen{};
    RDANALY_COEF_INFO coef{};
    rdanaly_init_order(&order);
    bool have = false;
    double smallest = kMax;
    // The nesting affects the scores: a step with d = 1 ends at U[118], while the criterion also
    // reads U[119], left by an earlier candidate.
    for (int p = 0; p < RDANALY_ORDER_MAX; ++p)
        for (int q = 0; q < RDANALY_ORDER_MAX; ++q)
            for (int d = 0; d <= 2; ++d) {
                order.ar = p;
                order.ma = q;
                order.d = d;
                rdanaly_prepare(data, d);
                rdanaly_init_coef(&coef);
                bool abandoned = false;
                for (int c = 0;; ++c) {
                    const int ret = rdanaly_get_arima_parametor(&order, data, &coef);
                    if (ret == 0) break;
                    if (ret == 2) {
                        abandoned = true;
                        break;
                    }
                    if (c % 10 == 0) rdanaly_sleep(5);
                    if (rd_stopping()) {
                        RD_INFO("Termination flag is detected.");
                        return 1;
                    }
                    // Reaching the limit does not disqualify a candidate; it is scored with the
                    // coefficients it has.
                    if (c >= order.calc) break;
                }
                if (abandoned) continue;
                const double aic = rdanaly_get_aic(&order, data, &coef);
                // Strictly smaller, so a tie keeps the earlier candidate and a NaN score is not
                // chosen.
                if (aic < smallest) {
                    smallest = aic;
                    chosen = order;
                    have = true;
                }
            }
    if (!have) {
        RD_ERROR("Statistic analysis is failed, no suitable degrees.");
        return 1;
    }
    // diff, U and coef still belong to the last candidate tried, so the chosen order is prepared
    // and fitted anew before predicting.
    rdanaly_prepare(data, chosen.d);
    rdanaly_init_coef(&coef);
    for (int c = 0;;) {
        if (rdanaly_get_arima_parametor(&chosen, data, &coef) == 0) break;
        ++c;
        if (c >= chosen.calc) {
            RD_INFO("Statistic analysis interruption.");
            break;
        }
        if (c % 10 == 0) rdanaly_sleep(5);
    }
    if (chosen.d >= 1)
        rdanaly_predict_arima(&chosen, data, &coef);
    else
        rdanaly_predict_arma(&chosen, data, &coef);
    return 0;
}

void rdanaly_sleep(int milliseconds) {
    // Returns early on a stop request. The result is dropped, so a caller that must react checks
    // rd_stopping itself.
    rd_wait_stop(std::chrono::milliseconds(milliseconds));
}

int rdanaly_localtime(time_t t, struct tm* out) {
    return localtime_r(&t, out) == nullptr ? 1 : 0;
}
