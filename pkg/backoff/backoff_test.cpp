#include "pkg/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv::backoff {
namespace {

using std::chrono::milliseconds;

// Each draw lies in [step/2, step], where the step doubles from the initial value up to the bound.
void ExpectSteps(Backoff& b, const std::vector<int64_t>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    auto d = b.Next().count();
    EXPECT_GE(d, steps[i] / 2) << "draw " << i;
    EXPECT_LE(d, steps[i]) << "draw " << i;
  }
}

TEST(Backoff, DoublesUpToTheBoundAndStartsOverAfterReset) {
  // Many rounds, so that a step that fails to grow (or grows past the bound) shows.
  for (int round = 0; round < 200; ++round) {
    Backoff b(milliseconds(100), milliseconds(1000));
    ExpectSteps(b, {100, 200, 400, 800, 1000, 1000, 1000});
    b.Reset();
    ExpectSteps(b, {100, 200});
    if (HasFailure()) return;
  }
}

TEST(Backoff, BoundBelowTwiceTheInitialStepCapsTheSecondDraw) {
  for (int round = 0; round < 200; ++round) {
    Backoff b(milliseconds(5), milliseconds(7));
    ExpectSteps(b, {5, 7, 7});
    if (HasFailure()) return;
  }
}

TEST(Backoff, JitterSpreadsOverTheLowerAndUpperHalfOfTheStep) {
  Backoff b(milliseconds(1000), milliseconds(1000));
  int64_t lo = 1000, hi = 0;
  for (int i = 0; i < 500; ++i) {
    auto d = b.Next().count();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 500);
  EXPECT_LT(lo, 600);
  EXPECT_LE(hi, 1000);
  EXPECT_GT(hi, 900);
}

}  // namespace
}  // namespace qv::backoff
