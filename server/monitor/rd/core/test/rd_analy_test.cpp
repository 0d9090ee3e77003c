// The prediction's arithmetic pinned by hand-computed cases (one estimation step with its
// residuals, derivative sums and update; the AR sums starting at t = p; residual entries left
// from earlier candidates), the product guard, the predictors, and the history file names
// of the parts of a month.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "rd_analy.h"

namespace {

RDANALY_DATA_INFO small(std::initializer_list<double> w) {
    RDANALY_DATA_INFO d{};
    rdanaly_init_data(&d);
    d.measure_count = static_cast<int>(w.size());
    int t = 0;
    for (double v : w) d.diff[t++] = v;
    return d;
}

TEST(RdAnaly, OneEstimationStepByHand) {
    // p = 1, q = 1 from phi 0.5, theta 0 over w = 1, 2, -1, 0.5:
    //   U = 0, 1.5, -2, 1;  Ztheta = 0, 0, -1.5, 2;  Zphi = 0, -1, -2, 1
    //   Ntheta = 5, Dtheta = 6.25;  Nphi = 3.5, Dphi = 6 (t = 1..3);  D = 12.25
    RDANALY_DATA_INFO d = small({1, 2, -1, 0.5});
    RDANALY_COEF_INFO c{};
    rdanaly_init_coef(&c);
    const RDANALY_ORDER_INFO o{1, 0, 1, 300};
    ASSERT_EQ(rdanaly_get_arima_parametor(&o, &d, &c), 1);
    EXPECT_DOUBLE_EQ(d.U[0], 0);
    EXPECT_DOUBLE_EQ(d.U[1], 1.5);
    EXPECT_DOUBLE_EQ(d.U[2], -2);
    EXPECT_DOUBLE_EQ(d.U[3], 1);
    EXPECT_DOUBLE_EQ(c.theta[0], -5 / 12.25);
    EXPECT_DOUBLE_EQ(c.phi[0], 0.5 - 3.5 / 12.25);

    // p = 2, q = 0: the AR sums run from t = 2, leaving out U1 * Zphi1,1 = -1.5.
    //   U = 0, 1.5, -2.5, 0;  Nphi = 5, 2.5;  Dphi = 5, 5;  D = 10
    RDANALY_DATA_INFO e = small({1, 2, -1, 0.5});
    rdanaly_init_coef(&c);
    const RDANALY_ORDER_INFO o2{2, 0, 0, 300};
    ASSERT_EQ(rdanaly_get_arima_parametor(&o2, &e, &c), 1);
    EXPECT_DOUBLE_EQ(e.U[2], -2.5);
    EXPECT_DOUBLE_EQ(e.U[3], 0);
    EXPECT_DOUBLE_EQ(c.phi[0], 0);
    EXPECT_DOUBLE_EQ(c.phi[1], 0.25);
}

TEST(RdAnaly, StepEndsAndQuirks) {
    RDANALY_COEF_INFO c{};
    // No AR and no MA part: the denominator is 0.
    RDANALY_DATA_INFO d = small({1, 2, 3, 4});
    rdanaly_init_coef(&c);
    const RDANALY_ORDER_INFO none{0, 0, 0, 300};
    EXPECT_EQ(rdanaly_get_arima_parametor(&none, &d, &c), 2);
    // A working series of zeros has nothing to fit.
    RDANALY_DATA_INFO z = small({0, 0, 0, 0});
    const RDANALY_ORDER_INFO o{1, 0, 1, 300};
    EXPECT_EQ(rdanaly_get_arima_parametor(&o, &z, &c), 2);
    // A product beyond the range abandons the step before any coefficient changes.
    RDANALY_DATA_INFO big = small({1e300, 1e300, 1e300, 1e300});
    rdanaly_init_coef(&c);
    EXPECT_EQ(rdanaly_get_arima_parametor(&o, &big, &c), 2);
    EXPECT_EQ(c.phi[0], 0.5);
    EXPECT_EQ(c.theta[0], 0);
    // Converged: changes below 1e-6. A series whose fit is exact from the first step on.
    RDANALY_DATA_INFO exact = small({1, 0.5, 0.25, 0.125, 0.0625});
    rdanaly_init_coef(&c);
    const RDANALY_ORDER_INFO ar1{1, 0, 0, 300};
    EXPECT_EQ(rdanaly_get_arima_parametor(&ar1, &exact, &c), 0);

    // The residual array is not cleared: a step of order d rewrites entries 1 .. n-d-1 and
    // the criterion sums all n, so the last d entries are those an earlier candidate left.
    RDANALY_DATA_INFO r{};
    rdanaly_init_data(&r);
    for (int t = 0; t < RDANALY_MEASURE; ++t) r.measure[t] = t % 7;
    for (int t = 0; t < RDANALY_MEASURE; ++t) r.U[t] = 3;
    rdanaly_prepare(&r, 2);
    rdanaly_init_coef(&c);
    const RDANALY_ORDER_INFO d2{1, 2, 0, 300};
    rdanaly_get_arima_parametor(&d2, &r, &c);
    EXPECT_EQ(r.U[0], 3);
    EXPECT_EQ(r.U[118], 3);
    EXPECT_EQ(r.U[119], 3);
    double sum = 0;
    for (int t = 0; t < RDANALY_MEASURE; ++t) sum += r.U[t] * r.U[t];
    EXPECT_DOUBLE_EQ(rdanaly_get_aic(&d2, &r, &c),
                     120 * std::log(2 * M_PI) + 120 * std::log(sum / 120) + 120 + 2 * 3);
}

TEST(RdAnaly, ProductGuardTable) {
    struct Case {
        double a, b;
        int result;
    };
    const Case cases[] = {
        {0, DBL_MAX, 0},       {DBL_MAX, 0, 0},    {2, DBL_MAX / 2, 0}, {2.5, DBL_MAX / 2, 2},
        {DBL_MAX / 2, 2.5, 2}, {-1e200, 1e200, 2}, {1e-200, 1e-200, 2}, {0.5, 1e-300, 0},
        {1e-300, 0.5, 0},      {1e-308, 1e-1, 2},  {-3, -4, 0},         {1, 1, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(rdanaly_check_multiply(k.a, k.b), k.result) << k.a << " " << k.b;
}

TEST(RdAnaly, DifferencesAndPredictors) {
    int bin[6] = {};
    rdanaly_get_binomial_theorem(4, bin);
    EXPECT_EQ(std::vector<int>(bin, bin + 5), (std::vector<int>{1, 4, 6, 4, 1}));
    const double x[] = {1, 4, 9, 16, 25};
    double w[5] = {7, 7, 7, 7, 7};
    rdanaly_diff(x, w, 2, 5);
    EXPECT_EQ(std::vector<double>(w, w + 5), (std::vector<double>{2, 2, 2, 7, 7}));
    EXPECT_EQ(rdanaly_get_mean(x, 0), 0);
    EXPECT_EQ(rdanaly_get_mean(x, 5), 11);

    RDANALY_DATA_INFO d{};
    rdanaly_init_data(&d);
    d.measure[118] = 8;
    d.measure[119] = 10;
    RDANALY_COEF_INFO c{};
    rdanaly_init_coef(&c);
    // d = 1, p = 1: y(t) = 1.5 y(t-1) - 0.5 y(t-2).
    const RDANALY_ORDER_INFO arima{1, 1, 0, 300};
    rdanaly_predict_arima(&arima, &d, &c);
    EXPECT_DOUBLE_EQ(d.pre[0], 11);
    EXPECT_DOUBLE_EQ(d.pre[1], 11.5);
    EXPECT_DOUBLE_EQ(d.pre[2], 11.75);
    // d = 0, p = 1, q = 1 around a mean of 10: the MA term only for the first step.
    d.measure_ave = 10;
    c.theta[0] = 0.2;
    d.U[119] = 1;
    const RDANALY_ORDER_INFO arma{1, 0, 1, 300};
    rdanaly_predict_arma(&arma, &d, &c);
    EXPECT_DOUBLE_EQ(d.pre[0], 5 + 0.5 * 10 + 0.2);
    EXPECT_DOUBLE_EQ(d.pre[1], 5 + 0.5 * d.pre[0]);
}

TEST(RdAnaly, EqualValuesHaveNoModel) {
    RDANALY_DATA_INFO d{};
    rdanaly_init_data(&d);
    for (int t = 0; t < RDANALY_MEASURE; ++t) d.measure[t] = 40;
    EXPECT_EQ(rdanaly_statistics_analyze(&d), 1);
}

TEST(RdHistory, NamesOfThePartsOfAMonth) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        int year, month, day;
        const char* name;
    };
    const Case cases[] = {
        {2024, 3, 1, "resource_diagnosis_list.2024_0301-0307.csv"},
        {2024, 3, 7, "resource_diagnosis_list.2024_0301-0307.csv"},
        {2024, 3, 8, "resource_diagnosis_list.2024_0308-0314.csv"},
        {2024, 3, 21, "resource_diagnosis_list.2024_0315-0321.csv"},
        {2024, 3, 28, "resource_diagnosis_list.2024_0322-0328.csv"},
        {2024, 3, 29, "resource_diagnosis_list.2024_0329-0331.csv"},
        {2024, 3, 31, "resource_diagnosis_list.2024_0329-0331.csv"},
        {2024, 4, 30, "resource_diagnosis_list.2024_0429-0430.csv"},
        {2024, 2, 29, "resource_diagnosis_list.2024_0229-0229.csv"},
        {2023, 2, 28, "resource_diagnosis_list.2023_0222-0228.csv"},
        {2023, 12, 31, "resource_diagnosis_list.2023_1229-1231.csv"},
    };
    for (const Case& k : cases) {
        RDCOMU_RECV_DATA r{};
        r.datetime.tm_year = k.year - 1900;
        r.datetime.tm_mon = k.month - 1;
        r.datetime.tm_mday = k.day;
        int first = 0, last = 0;
        ASSERT_EQ(rddata_month_part(r.datetime, &first, &last), 0);
        char name[96];
        rddata_create_file_name(name, sizeof name, &r, first, last);
        EXPECT_STREQ(name, k.name);
    }
    for (const char* packed : {"2024_03", "stray.txt"}) EXPECT_EQ(rddata_selects_dir(packed), 1);
    for (const char* kept : {".", "..", "2024_02.zip", "statistical_analyze_list.csv"})
        EXPECT_EQ(rddata_selects_dir(kept), 0) << kept;
    EXPECT_EQ(rddata_selects_zip("2024_02.zip"), 1);
    EXPECT_EQ(rddata_selects_zip("2024_02"), 0);
    EXPECT_EQ(rddata_selects_zip("statistical_analyze_list.csv.zip"), 0);
}

}  // namespace
