/*
 * Checks the limit lowering against an in-memory table, so the test process keeps its own limits.
 * FakeLimits supplies the get and set calls, and the tests fill its table, run the code, then
 * compare the recorded writes and final values. That state is static and shared, so each scenario
 * starts with reset.
 */
#include "launcher/rlimit.h"

#include <gtest/gtest.h>

#include <map>

namespace cloistra::ui {
namespace {

// A fake limit table behind RlimitOps; it records every write.
struct FakeLimits {
  // Static because RlimitOps holds plain function pointers: its lambdas cannot capture, but they
  // can reach static members.
  static inline std::map<int, struct rlimit> limits;
  static inline std::vector<std::pair<int, struct rlimit>> writes;
  // The resource whose call should fail; -1 matches none of the real ones.
  static inline int failGetFor = -1;
  static inline int failSetFor = -1;
  static RlimitOps ops() {
    RlimitOps o;
    o.get = [](int r, struct rlimit* l) {
      // errno is set as the system call would, because lowerRlimit builds its error from it.
      if (r == failGetFor) {
        errno = EPERM;
        return -1;
      }
      *l = limits[r];
      return 0;
    };
    // A refused write is neither recorded nor applied, so writes counts successful calls only.
    o.set = [](int r, const struct rlimit* l) {
      if (r == failSetFor) {
        errno = EPERM;
        return -1;
      }
      writes.emplace_back(r, *l);
      limits[r] = *l;
      return 0;
    };
    return o;
  }
  static void reset() {
    limits.clear();
    writes.clear();
    failGetFor = failSetFor = -1;
  }
};

TEST(LowerRlimit, OnlyEverLowersAndWritesOnlyOnChange) {
  constexpr auto inf = RLIM_INFINITY;
  // before and after are {soft, hard} pairs, and writes is the number of set calls expected. For
  // "soft below ceiling stays", soft 4096 is under 8388608 and is kept while the unlimited hard
  // value drops, which takes one write.
  struct Case {
    const char* name;
    int resource;
    std::uint64_t ceiling;
    struct rlimit before;
    struct rlimit after;
    std::size_t writes;
  } cases[] = {
      {"stack hard unlimited", RLIMIT_STACK, 8388608, {8388608, inf}, {8388608, 8388608}, 1},
      {"nofile hard above", RLIMIT_NOFILE, 1024, {1024, 4096}, {1024, 1024}, 1},
      {"nofile both above", RLIMIT_NOFILE, 1024, {65536, 65536}, {1024, 1024}, 1},
      {"locks already low", RLIMIT_LOCKS, 32, {16, 16}, {16, 16}, 0},
      {"both unlimited to zero", RLIMIT_RSS, 0, {inf, inf}, {0, 0}, 1},
      {"soft below ceiling stays", RLIMIT_STACK, 8388608, {4096, inf}, {4096, 8388608}, 1},
  };
  for (const auto& c : cases) {
    FakeLimits::reset();
    FakeLimits::limits[c.resource] = c.before;
    ASSERT_TRUE(lowerRlimit(c.resource, c.ceiling, FakeLimits::ops())) << c.name;
    EXPECT_EQ(FakeLimits::writes.size(), c.writes) << c.name;
    EXPECT_EQ(FakeLimits::limits[c.resource].rlim_cur, c.after.rlim_cur) << c.name;
    EXPECT_EQ(FakeLimits::limits[c.resource].rlim_max, c.after.rlim_max) << c.name;
  }
}

TEST(SetSensibleRlimits, LowersInOrderAndStopsAtTheFirstFailure) {
  FakeLimits::reset();
  // RLIMIT_CPU and RLIMIT_AS are not in the ceiling table; they are here so that an unwanted
  // change could show.
  for (int r : {RLIMIT_STACK, RLIMIT_RSS, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_LOCKS, RLIMIT_SIGPENDING,
                RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME, RLIMIT_CPU, RLIMIT_AS})
    FakeLimits::limits[r] = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_TRUE(SetSensibleRlimits(FakeLimits::ops()));
  std::vector<int> order;
  // Everything starts unlimited, so each table entry causes exactly one write and the writes
  // reveal the order.
  for (auto& [r, l] : FakeLimits::writes) order.push_back(r);
  EXPECT_EQ(order, (std::vector<int>{RLIMIT_STACK, RLIMIT_RSS, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_LOCKS,
                                     RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME}));
  EXPECT_EQ(FakeLimits::limits[RLIMIT_CPU].rlim_max, RLIM_INFINITY) << "not one of ours";
  EXPECT_EQ(FakeLimits::limits[RLIMIT_SIGPENDING].rlim_cur, 64u);

  FakeLimits::reset();
  // Five entries are enough, since the run must end at the third, RLIMIT_NOFILE.
  for (int r : {RLIMIT_STACK, RLIMIT_RSS, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_LOCKS})
    FakeLimits::limits[r] = {RLIM_INFINITY, RLIM_INFINITY};
  FakeLimits::failSetFor = RLIMIT_NOFILE;
  auto s = SetSensibleRlimits(FakeLimits::ops());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), EPERM);
  EXPECT_EQ(FakeLimits::writes.size(), 2u) << "stack and RSS stay lowered, nothing after the failure";
  FakeLimits::reset();
  // Failing the very first read shows that nothing is written without knowing the current value.
  FakeLimits::failGetFor = RLIMIT_STACK;
  EXPECT_FALSE(SetSensibleRlimits(FakeLimits::ops()));
  EXPECT_TRUE(FakeLimits::writes.empty());
}

}  // namespace
}  // namespace cloistra::ui
