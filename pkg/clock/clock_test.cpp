// The system clock's waits and the fake clock the other packages' tests drive.
#include <gtest/gtest.h>

#include <future>

#include "pkg/clock/clock.h"
#include "test/fakes/fake_clock.h"
#include "test/wait/eventually.h"

namespace qv::clock {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealSleepEndsWithItsContext) {
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  EXPECT_FALSE(Real()->Sleep(c, 1ms));  // ran out
  auto waiter = std::async(std::launch::async, [c = c] { return Real()->Sleep(c, 1h); });
  cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  auto [t, endT] = Real()->WithTimeout(ctx::Context::Background(), 1ms);
  t.Wait();
  EXPECT_TRUE(t.Done());
  endT();
}

TEST(FakeClockTest, WaitsEndWhenTimePassesTheirEnd) {
  auto fake = std::make_shared<testfakes::FakeClock>();
  const auto start = fake->Now();
  auto waiter = std::async(std::launch::async, [&] { return fake->Sleep(ctx::Context::Background(), 10s); });
  ASSERT_TRUE(testwait::Eventually([&] { return fake->Waiting() == 1; }, std::chrono::seconds(5)));
  fake->Advance(9s);
  EXPECT_EQ(fake->Waiting(), 1u);
  EXPECT_NE(waiter.wait_for(0s), std::future_status::ready);
  fake->Advance(1s);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());  // ran out, not cancelled
  EXPECT_EQ(fake->Waiting(), 0u);
  EXPECT_EQ(fake->Now() - start, 10s);
  EXPECT_EQ(fake->Sleep(ctx::Context::Background(), 0s), false);  // nothing to wait for

  // A cancelled parent ends the wait at once and leaves no wait behind.
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = c] { return fake->Sleep(c, 1h); });
  ASSERT_TRUE(testwait::Eventually([&] { return fake->Waiting() == 1; }, std::chrono::seconds(5)));
  cancel();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  EXPECT_EQ(fake->Waiting(), 0u);
}

}  // namespace
}  // namespace qv::clock
