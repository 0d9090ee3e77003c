// The bitmap as the CP holds it after every kind of change: the cached units and the
// direct unit writes (fill, range clear) must agree, or a later flush brings back bits
// that were cleared or filled over.
#include <set>

#include "mirkern_world.h"

using namespace mkworld;

class BitmapCache : public World {
  protected:
    // The set bits of the NMP's bitmap on the CP (64 MiB in bits of 64 sectors: 2048).
    std::set<int> cp_bits(int cp_sector) {
        const uint64_t area = cp_sector == 4096 ? 20480 : 10240;
        const auto bytes = cp->read(area, kBits / 8);
        std::set<int> bits;
        for (size_t i = 0; i < bytes.size(); i++)
            for (int b = 0; b < 8; b++)
                if (bytes[i] & (0x80 >> b)) bits.insert(static_cast<int>(i * 8) + b);
        return bits;
    }
    static constexpr int kBits = (64 << 20) / 512 / 64;
    static std::set<int> all_bits() {
        std::set<int> all;
        for (int b = 0; b < kBits; b++) all.insert(b);
        return all;
    }
};

// Each step is followed by the whole bitmap read back from the CP: exactly the bits of the
// writes since the last fill or clear, however often the cached unit was written back.
TEST_F(BitmapCache, TheCpHoldsExactlyTheBitsWrittenSinceTheLastFillOrClear) {
    enum Kind { Write, Fill, SetAll, ClearAll };
    struct Step {
        const char* name;
        Kind kind;
        int bit;  // the block written (Write), or the fill's value (Fill)
        std::set<int> expected;
    };
    const std::vector<Step> steps = {
        {"a write", Write, 0, {0}},
        {"a second write in the cached unit", Write, 7, {0, 7}},
        {"fill with 0 (call 3)", Fill, 0, {}},
        {"a write after the fill", Write, 5, {5}},
        {"fill with 1 (call 3)", Fill, 1, all_bits()},
        {"clear everything (call 68, value 0)", ClearAll, 0, {}},
        {"a write after the clear", Write, 9, {9}},
        {"set everything (call 68, value 1)", SetAll, 1, all_bits()},
        {"fill with 0 after a set through the cache", Fill, 0, {}},
        {"a write in the last bit", Write, kBits - 1, {kBits - 1}},
    };
    for (int cp_sector : {512, 4096}) {
        SCOPED_TRACE(cp_sector);
        open_for_writes(cp_sector);
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            switch (s.kind) {
                case Write:
                    ASSERT_EQ(write(static_cast<uint64_t>(s.bit) * 64, std::vector<uint8_t>(512)),
                              0);
                    break;
                case Fill: {
                    PG_BITMAP_CLEAR fill{0, s.bit};
                    ASSERT_EQ(call(5, MIRKERN_BITMAP_CLEAR, fill), 0);
                    ASSERT_EQ(fill.error, PG_DRV_OK);
                    break;
                }
                case SetAll:
                case ClearAll: {
                    PG_BITMAP_CLEAR set{0, s.kind == SetAll ? 1 : 0};
                    ASSERT_EQ(call(5, MIRKERN_SET_NMP_BITMAP, set), 0);
                    ASSERT_EQ(set.error, PG_DRV_OK);
                    break;
                }
            }
            // A write's bit reaches the CP when the local writer writes its cached unit
            // back; a stale cached copy would bring back every bit it still holds.
            EXPECT_TRUE(testwait::eventually([&] { return cp_bits(cp_sector) == s.expected; },
                                             std::chrono::seconds(10)))
                << testing::PrintToString(cp_bits(cp_sector));
        }
        TearDown();
    }
}
