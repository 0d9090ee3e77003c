// The services' conformance table against the user-space layer: one test per case.
#include <gtest/gtest.h>

#include <string>

#include "mirkern_user.h"
#include "mk_conformance.h"

extern "C" void mkc_fail_alloc(enum mk_mem_kind kind, int nth) {
    mkuser::fail_alloc(kind, nth);
}

namespace {

class Conformance : public ::testing::TestWithParam<unsigned> {
  protected:
    // Threads the cases start are joined by the unload.
    void SetUp() override { ASSERT_EQ(mkuser::load({{5}}), 0); }
    void TearDown() override {
        mkuser::unload();
        mkuser::clear_faults();
    }
};

TEST_P(Conformance, Case) {
    const mkc_case& c = mkc_cases[GetParam()];
    char why[160] = "";
    EXPECT_EQ(c.run(why, sizeof why), 0) << c.name << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(Services, Conformance, ::testing::Range(0u, mkc_case_count),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                             return std::string(mkc_cases[p.param].name);
                         });

}  // namespace
