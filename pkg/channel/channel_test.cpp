// The channel: hand-over and buffered sends, giving up with the context or a close, and waiting
// for whichever of several channels fills first.
#include "pkg/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/errors/error.h"

namespace qv::channel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOverSendWaitsForTheReceiver) {
  Channel<bool> q;
  std::atomic<bool> sent{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = q.Send(ctx::Context::Background(), true) && q.Send(ctx::Context::Background(), false);
    sent = true;
    return ok;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // nobody took the first value yet
  EXPECT_EQ(q.Recv(), std::optional<bool>(true));
  EXPECT_EQ(q.Recv(), std::optional<bool>(false));
  EXPECT_TRUE(sender.get());
}

TEST(ChannelTest, HandOverSenderGivesUpWhenItsContextEndsOrTheChannelCloses) {
  Channel<bool> q;
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto sender = std::async(std::launch::async, [&, c = c] { return q.Send(c, true); });
  std::this_thread::sleep_for(20ms);
  cancel();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  // The withdrawn value is not delivered later.
  EXPECT_EQ(q.Recv(ctx::Context::WithTimeout(ctx::Context::Background(), 50ms).first), std::nullopt);

  EXPECT_FALSE(q.Send(ctx::Context::WithTimeout(ctx::Context::Background(), 30ms).first, true));  // deadline

  auto blocked = std::async(std::launch::async, [&] { return q.Send(ctx::Context::Background(), true); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(q.Recv(), std::nullopt);
  EXPECT_FALSE(q.Send(ctx::Context::Background(), true));
}


TEST(ChannelTest, TrySendDropsWhatDoesNotFitAndNeverBlocks) {
  Channel<errors::Error> q(1);
  const auto first = errors::New("first"), second = errors::New("second");
  EXPECT_TRUE(q.TrySend(first));
  EXPECT_FALSE(q.TrySend(second));  // a late producer returns at once
  auto got = q.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->SameAs(first));
  EXPECT_FALSE(q.TryRecv().has_value());
  EXPECT_FALSE(q.RecvFor(1ms).has_value());
}

TEST(ChannelTest, WaiterWakesOnEitherChannel) {
  Channel<int> a(1);
  Channel<errors::Error> b(1);
  auto w = std::make_shared<Waiter>();
  a.Attach(w);
  b.Attach(w);
  const uint64_t seen = w->Epoch();
  std::jthread producer([&] { b.TrySend(errors::New("x")); });
  w->WaitPast(seen);
  EXPECT_TRUE(b.TryRecv().has_value());
  a.Detach(w);
  b.Detach(w);
}

TEST(ChannelTest, BufferedSendWaitsForRoomAndCloseKeepsWhatIsBuffered) {
  Channel<int> q(2);
  EXPECT_TRUE(q.Send(ctx::Context::Background(), 1));
  EXPECT_TRUE(q.TrySend(2));
  // Full: a sender waits until a value is received, or gives up with its context.
  EXPECT_FALSE(q.Send(ctx::Context::WithTimeout(ctx::Context::Background(), 30ms).first, 3));
  auto sender = std::async(std::launch::async, [&] { return q.Send(ctx::Context::Background(), 3); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Recv(), std::optional<int>(1));
  EXPECT_TRUE(sender.get());
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  // In order, and the buffered values outlive the close.
  EXPECT_EQ(q.Recv(), std::optional<int>(2));
  EXPECT_EQ(q.Recv(), std::optional<int>(3));
  EXPECT_EQ(q.Recv(), std::nullopt);
}

}  // namespace
}  // namespace qv::channel
