// The group test both vector lp drivers (lp_scan.hpp, lp_rule_scan.hpp)
// share, compiled per instruction set: included by them after they define
// KORVANE_GROUP_INLINE (always_inline with their target). The Step type is the
// driver's: Acc, Limit, best(a, b) and within(acc, limit).
// (No include guard: each instruction set's file includes it once.)

namespace korvane {
namespace {

// Whether a lane of the G registers may pass Step::within: most groups hold
// no match, and one test of the registers' lane-wise best settles that.
template <class Step, int G>
KORVANE_GROUP_INLINE bool any_lane_within(const typename Step::Acc (&acc)[G],
                                          typename Step::Limit limit) {
    typename Step::Acc best[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) best[g] = acc[g];
#pragma GCC unroll 16
    for (int step = 1; step < G; step *= 2) {
#pragma GCC unroll 16
        for (int g = 0; g + step < G; g += 2 * step) best[g] = Step::best(best[g], best[g + step]);
    }
    return Step::within(best[0], limit) != 0;
}

}  // namespace
}  // namespace korvane
