#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/worker.h"
#include "tests/os_support.h"

namespace {

using platform::TWorker;

TEST(WorkerTest, RunsTheWorkOnAnotherThreadAndJoinWaitsForIt) {
  std::thread::id ranOn;
  TWorker worker;
  ASSERT_TRUE(worker.Start([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_TRUE(worker.Started());
  worker.Join();
  EXPECT_FALSE(worker.Started());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(WorkerTest, StartOrRunDoesTheWork) {
  std::atomic<int> runs{0};
  {
    TWorker worker;
    worker.StartOrRun([&] { ++runs; });
  }  // joined here
  EXPECT_EQ(runs.load(), 1);
}

// What leaves the work reaches the owner at Join, as it was thrown: an
// error of the program's own, an allocation failure, or anything else.
TEST(WorkerTest, JoinRaisesWhatTheWorkThrewOnce) {
  TWorker worker;
  ASSERT_TRUE(worker.Start([] { throw std::runtime_error("Cannot read file"); }));
  try {
    worker.Join();
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read file");
  }
  EXPECT_NO_THROW(worker.Join());

  ASSERT_TRUE(worker.Start([] { throw std::bad_alloc(); }));
  EXPECT_THROW(worker.Join(), std::bad_alloc);

  struct TNotAnException {};
  ASSERT_TRUE(worker.Start([] { throw TNotAnException{}; }));
  EXPECT_THROW(worker.Join(), TNotAnException);
}

// An owner that leaves on an error of its own never joins by hand: the
// worker joins as it goes and drops what it carried, instead of ending the
// process in std::terminate.
TEST(WorkerTest, DestroyedWithoutJoinWaitsAndDropsTheError) {
  std::atomic<bool> finished{false};
  {
    TWorker worker;
    ASSERT_TRUE(worker.Start([&] {
      finished = true;
      throw std::bad_alloc();
    }));
  }
  EXPECT_TRUE(finished.load());
}

// The helper's end on an error wakes whoever waits on it, and the error
// reaches the owner at Join, once.
TEST(HelperTest, AnErrorEndsTheHelperWakesItsWaitersAndReachesJoin) {
  platform::THelper<int> helper(0);
  ASSERT_TRUE(helper.Start([](platform::THelper<int>& h) {
    std::unique_lock<std::mutex> lock = h.Lock();
    h.Wait(lock, [&] { return h.Shared == 1; });
    throw std::bad_alloc();
  }));
  {
    std::unique_lock<std::mutex> lock = helper.Lock();
    helper.Shared = 1;
  }
  helper.Notify();
  {
    std::unique_lock<std::mutex> lock = helper.Lock();
    helper.Wait(lock, [&] { return helper.Ended(); });
  }
  EXPECT_THROW(helper.Join(), std::bad_alloc);
  EXPECT_NO_THROW(helper.Join());
}

// An owner leaving on an error of its own stops its helper on the way,
// also one that ended on an error: the job's error goes on, and the
// process does not end in std::terminate.
TEST(HelperTest, AnOwnerUnwindingStopsItsHelperWithoutRaising) {
  struct TOwner {
    platform::THelper<std::vector<int>> Helper;
  };
  for (const bool helperFails : {false, true}) {
    try {
      TOwner owner;
      ASSERT_TRUE(owner.Helper.Start([helperFails](platform::THelper<std::vector<int>>& h) {
        std::unique_lock<std::mutex> lock = h.Lock();
        h.Shared.push_back(1);
        h.Notify();
        if (helperFails) throw std::bad_alloc();
        h.Wait(lock, [&] { return h.Stopping(); });
      }));
      {
        std::unique_lock<std::mutex> lock = owner.Helper.Lock();
        owner.Helper.Wait(lock, [&] { return !owner.Helper.Shared.empty(); });
      }
      throw std::runtime_error("the job's own error");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the job's own error") << helperFails;
    }
  }
}

TEST(ThreadBudget, ACgroupCpuLimitCountsAsProcessorsRoundedUp) {
  struct Case {
    const char* cpuMax;
    int processors;
    int expected;
  };
  const Case cases[] = {
      {"max 100000", 8, 8},     // no limit
      {"100000 100000", 8, 1},  // one processor's time
      {"150000 100000", 8, 2},  // one and a half: two may run
      {"400000 100000", 2, 2},  // more than the affinity allows
      {"50000 100000", 4, 1},   // half a processor still runs one thread
      {"", 4, 4},               // no such file
      {"garbage", 4, 4},
      {"-1 100000", 4, 4},  // version 1: no quota
      {"100000 0", 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::ProcessorsUnderCpuMax(c.cpuMax, c.processors), c.expected)
        << '"' << c.cpuMax << "\" on " << c.processors;
}

TEST(ThreadBudget, UsableProcessorsFollowTheAffinity) {
  const int all = platform::UsableProcessors();
  EXPECT_GE(all, 1);
  {
    const testing_support::OneProcessor one;
    if (!one.Confined()) GTEST_SKIP() << "the system does not confine this process";
    EXPECT_EQ(platform::UsableProcessors(), 1);
  }
  EXPECT_EQ(platform::UsableProcessors(), all);
}

}  // namespace
