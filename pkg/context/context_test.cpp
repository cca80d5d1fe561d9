/*
 * Checks the two ways a context ends, by a pushed cancellation and by a deadline read from the
 * clock, using real time and short waits.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::ctx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // The hour-long deadline cannot pass during the test, so the child can end only through its
  // parent.
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  std::atomic<int> fired{0};
  auto reg = child.OnCancel([&] { fired++; });
  EXPECT_TRUE(child.Err().ok());
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  // Registering on a cancelled context runs at once.
  auto reg2 = child.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, DeadlineIsPulledAndInheritedAsTheEarlier) {
  auto [p, c1] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = Context::WithTimeout(p, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Equal exactly, because the child copies the parent's time point instead of computing one.
  EXPECT_EQ(*child.Deadline(), *p.Deadline());
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.WaitFor(5s));  // wakes at the deadline, not after 5 s
  EXPECT_TRUE(errors::Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(child.Cancelled());
}

TEST(ContextTest, UnregisteredCallbackDoesNotRunAndWaitWakesOnCancel) {
  auto [c, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = c.OnCancel([&] { ran = true; }); }
  // The pause makes it likely that Wait() is already blocking; if cancel comes first, Wait() sees
  // the flag and returns at once, so the test holds in either order.
  std::thread t([cancel = cancel] { std::this_thread::sleep_for(10ms); cancel(); });
  c.Wait();
  t.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace qv::ctx
