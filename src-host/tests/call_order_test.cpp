#include "bridge/call_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Calls {
  CallOrder order{10s};
  std::vector<std::string> ran;
  CallOrder::Clock::time_point t0 = CallOrder::Clock::now();

  void admit(const std::string& page, std::uint64_t seq, CallOrder::Clock::duration at = 0s) {
    order.admit(page, seq, [this, page, seq] { ran.push_back(page + std::to_string(seq)); }, t0 + at);
  }
};

using Names = std::vector<std::string>;

TEST(CallOrder, RunsCallsInTheOrderThePageMadeThem) {
  Calls r;
  r.admit("a", 1);
  r.admit("a", 3);
  r.admit("a", 4);
  EXPECT_EQ(r.ran, Names({"a1"}));
  EXPECT_TRUE(r.order.holding());
  r.admit("a", 2);
  EXPECT_EQ(r.ran, Names({"a1", "a2", "a3", "a4"}));
  EXPECT_FALSE(r.order.holding());
  // Unnumbered calls and repeats of a number already passed never wait.
  r.admit("", 9);
  r.admit("a", 0);
  r.admit("a", 2);
  EXPECT_EQ(r.ran, Names({"a1", "a2", "a3", "a4", "9", "a0", "a2"}));
}

TEST(CallOrder, ASkippedNumberCountsAsRun) {
  Calls r;
  r.admit("a", 2);
  r.admit("a", 4);
  r.order.skip("a", 3);
  EXPECT_TRUE(r.ran.empty());
  r.order.skip("a", 1);
  EXPECT_EQ(r.ran, Names({"a2", "a4"}));
  r.order.skip("a", 1);  // late and harmless
  r.admit("a", 5);
  EXPECT_EQ(r.ran, Names({"a2", "a4", "a5"}));
}

TEST(CallOrder, AGapOpenPastTheLimitIsGivenUp) {
  Calls r;
  r.admit("a", 1);
  r.admit("a", 3, 1s);
  r.admit("a", 6, 2s);
  EXPECT_TRUE(r.order.expire(r.t0 + 10s).empty());
  EXPECT_EQ(r.ran, Names({"a1"}));
  EXPECT_EQ(r.order.expire(r.t0 + 11s), std::vector<std::uint64_t>({2}));
  EXPECT_EQ(r.ran, Names({"a1", "a3"}));
  // The second gap gets its own full wait from the moment the first closed.
  EXPECT_TRUE(r.order.expire(r.t0 + 20s).empty());
  EXPECT_EQ(r.order.expire(r.t0 + 21s), std::vector<std::uint64_t>({4, 5}));
  EXPECT_EQ(r.ran, Names({"a1", "a3", "a6"}));
  r.admit("a", 5);  // arrives after all: runs, out of order but not lost
  EXPECT_EQ(r.ran.back(), "a5");
}

TEST(CallOrder, ANewPageStartsAgainAndAnEarlierPageNeverWaits) {
  Calls r;
  r.admit("a", 1);
  r.admit("a", 4);
  r.admit("a", 3);
  r.admit("b", 2);  // the page reloaded: a's held calls run first, in order
  EXPECT_EQ(r.ran, Names({"a1", "a3", "a4"}));
  r.admit("b", 1);
  EXPECT_EQ(r.ran, Names({"a1", "a3", "a4", "b1", "b2"}));
  r.admit("a", 9);  // a late call of the old page
  r.admit("b", 3);
  EXPECT_EQ(r.ran, Names({"a1", "a3", "a4", "b1", "b2", "a9", "b3"}));
}

}  // namespace
