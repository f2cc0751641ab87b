#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/worker.h"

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

}  // namespace
