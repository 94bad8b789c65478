#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/mailbox.h"

namespace orbelune::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every wait in these tests is bounded by this; nothing asserts on timing.
constexpr auto kBound = seconds(30);

bool isErr(const Context& ctx, const Error& want) {
  const auto err = ctx.Err();
  return err.has_value() && *err == want;
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  const uint64_t id = bg.AddHook([&ran] { ran = true; });
  bg.RemoveHook(id);
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelAndDeadlineErrors) {
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Err().has_value());
    cancel();
    EXPECT_TRUE(isErr(ctx, ErrCanceled()));
    cancel();  // idempotent
    EXPECT_TRUE(isErr(ctx, ErrCanceled()));
  }
  {
    // A deadline already passed: the context has ended, and a later cancel
    // does not change the cause.
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), MonoClock::now() - milliseconds(1));
    EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded()));
    cancel();
    EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded()));
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), hours(1));
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_FALSE(ctx.IsDone());
    cancel();
    EXPECT_TRUE(isErr(ctx, ErrCanceled()));
  }
  {
    // A deadline passed without anyone looking still counts as first.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(1));
    Signal().WaitFor(milliseconds(20));
    cancel();
    EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded()));
  }
  {
    // A huge timeout saturates instead of wrapping into the past.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), MonoClock::duration::max());
    EXPECT_FALSE(ctx.IsDone());
    cancel();
  }
}

TEST(ContextTest, ChildEndsWithParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, hours(1));
  auto [sibling, cancelSibling] = Context::WithCancel(parent);
  int childHooks = 0;
  int grandchildHooks = 0;
  child.AddHook([&childHooks] { ++childHooks; });
  grandchild.AddHook([&grandchildHooks] { ++grandchildHooks; });

  // Cancelling a child leaves its parent and siblings alone.
  cancelSibling();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(child.IsDone());

  cancelParent();
  EXPECT_TRUE(isErr(child, ErrCanceled()));
  EXPECT_TRUE(isErr(grandchild, ErrCanceled()));
  EXPECT_EQ(childHooks, 1);
  EXPECT_EQ(grandchildHooks, 1);
  cancelChild();
  cancelGrandchild();
  EXPECT_EQ(childHooks, 1);
  EXPECT_EQ(grandchildHooks, 1);
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_TRUE(isErr(child, ErrCanceled()));
  bool ran = false;
  child.AddHook([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  cancelChild();
}

TEST(ContextTest, DeadlineIsTheEarliestAlongTheChain) {
  const MonoTime now = MonoClock::now();
  auto [parent, cancelParent] = Context::WithDeadline(Context::Background(), now + seconds(10));
  auto [later, cancelLater] = Context::WithDeadline(parent, now + seconds(20));
  auto [earlier, cancelEarlier] = Context::WithDeadline(parent, now + seconds(5));
  auto [plain, cancelPlain] = Context::WithCancel(earlier);
  EXPECT_EQ(later.Deadline(), now + seconds(10));
  EXPECT_EQ(earlier.Deadline(), now + seconds(5));
  EXPECT_EQ(plain.Deadline(), now + seconds(5));
  // An expired parent deadline ends the child as a deadline, not a cancel.
  auto [expired, cancelExpired] = Context::WithDeadline(Context::Background(), now - seconds(1));
  auto [under, cancelUnder] = Context::WithCancel(expired);
  EXPECT_TRUE(isErr(under, ErrDeadlineExceeded()));
  for (auto* cancel : {&cancelParent, &cancelLater, &cancelEarlier, &cancelPlain, &cancelExpired, &cancelUnder}) {
    (*cancel)();
  }
}

TEST(ContextTest, Hooks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  ctx.AddHook([&order] { order.push_back(1); });
  const uint64_t removed = ctx.AddHook([&order] { order.push_back(2); });
  ctx.AddHook([&order] { order.push_back(3); });
  ctx.RemoveHook(removed);
  // A hook that removes itself while running must not wait for itself.
  uint64_t self = 0;
  self = ctx.AddHook([&] {
    ctx.RemoveHook(self);
    order.push_back(4);
  });
  std::thread::id hookThread;
  std::thread canceller([&, cancel = cancel] {
    ctx.AddHook([&hookThread] { hookThread = std::this_thread::get_id(); });
    cancel();
    EXPECT_EQ(hookThread, std::this_thread::get_id());  // on the cancelling thread
  });
  canceller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  // Once cancelled, a new hook runs at once; a second cancel runs nothing.
  ctx.AddHook([&order] { order.push_back(5); });
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5}));
}

TEST(ContextTest, RemoveHookWaitsForARunningHook) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Signal entered;
  Signal release;
  std::atomic<bool> hookDone{false};
  const uint64_t id = ctx.AddHook([&] {
    entered.Raise();
    release.WaitFor(kBound);
    hookDone = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(entered.WaitFor(kBound));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    ctx.RemoveHook(id);
    // What the hook touches may be destroyed from here on.
    EXPECT_TRUE(hookDone.load());
    removed = true;
  });
  // Give the remover time to block; the check above catches an early return.
  Signal().WaitFor(milliseconds(30));
  EXPECT_FALSE(removed.load());
  release.Raise();
  remover.join();
  canceller.join();
  EXPECT_TRUE(removed.load());
}

TEST(ContextTest, CancelFuncOutlivesContext) {
  CancelFunc cancel;
  {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    {
      auto [child, cancelChild] = Context::WithCancel(parent);
      cancel = cancelChild;
    }
    cancel();  // the child is gone
    cancelParent();
  }
  cancel();  // the parent is gone too
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  // Parents, children and their cancel funcs ending on several threads at
  // once: every child ends, every hook runs exactly once.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    std::atomic<int> hooks{0};
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 8; ++i) {
      children.push_back(Context::WithCancel(parent));
      children.back().first.AddHook([&hooks] { ++hooks; });
    }
    std::vector<std::thread> threads;
    threads.emplace_back([cancelParent = cancelParent] { cancelParent(); });
    for (int i = 0; i < 8; i += 2) {
      threads.emplace_back([cancel = children[i].second] { cancel(); });
    }
    threads.emplace_back([&children] { children[1].first.RemoveHook(1); });
    for (auto& t : threads) t.join();
    for (const auto& [child, cancel] : children) EXPECT_TRUE(isErr(child, ErrCanceled()));
    EXPECT_GE(hooks.load(), 7);
    EXPECT_LE(hooks.load(), 8);
  }
}

TEST(MailboxTest, TakeGetsAValue) {
  Mailbox<int> box;
  EXPECT_TRUE(box.TryPut(7));
  EXPECT_FALSE(box.TryPut(8));  // room for one
  EXPECT_EQ(box.TryTake(), 7);
  EXPECT_FALSE(box.TryTake().has_value());

  std::thread putter([&box] { box.TryPut(9); });
  const auto got = box.Take(Context::Background());
  putter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 9);
}

TEST(MailboxTest, TakeEndsWithTheContext) {
  Mailbox<int> box;
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    const auto got = box.Take(ctx);
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrCanceled());
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(5));
    const auto got = box.Take(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrDeadlineExceeded());
    cancel();
  }
  {
    // A value waiting in the slot wins over an ended context.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    box.TryPut(3);
    const auto got = box.Take(ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 3);
  }
}

TEST(SignalTest, WaitWakesOnRaiseCancelOrDeadline) {
  {
    Signal s;
    const Signal copy = s;  // copies share the signal
    std::thread raiser([s]() mutable { s.Raise(); });
    EXPECT_TRUE(copy.Wait(Context::Background()));
    raiser.join();
    EXPECT_TRUE(s.IsRaised());
    EXPECT_TRUE(copy.WaitFor(milliseconds(0)));
  }
  {
    Signal s;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_FALSE(s.Wait(ctx));
    canceller.join();
  }
  {
    Signal s;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(5));
    EXPECT_FALSE(s.Wait(ctx));
    EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded()));
    cancel();
  }
  {
    // Raised beats ended.
    Signal s;
    s.Raise();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(s.Wait(ctx));
  }
  EXPECT_FALSE(Signal().WaitFor(milliseconds(1)));
}

TEST(SleepTest, SleepsOrEndsWithTheContext) {
  EXPECT_TRUE(Sleep(Context::Background(), milliseconds(1)).has_value());
  EXPECT_TRUE(Sleep(Context::Background(), milliseconds(-5)).has_value());
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    const Status st = Sleep(ctx, kBound * 4);
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ErrCanceled());
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(5));
    const Status st = Sleep(ctx, kBound * 4);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ErrDeadlineExceeded());
    cancel();
  }
}

}  // namespace
}  // namespace orbelune::platform
