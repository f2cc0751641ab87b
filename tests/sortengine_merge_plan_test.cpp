// The plan of a merge: which runs each step takes and where it puts them.
// Numbers only, no file.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/worker.h"
#include "sortengine/merge_plan.h"

namespace {

std::string Show(const TMergePlan& plan) {
  std::ostringstream out;
  for (const TMergeStep& step : plan.Steps)
    out << step.First << "-" << step.Last << "->" << step.Target << " ";
  out << "final " << plan.Final;
  return out.str();
}

}  // namespace

TEST(MergePlan, TheRunQueueTable) {
  struct Case {
    std::int64_t runs;
    std::int32_t ways;
    const char* plan;
  };
  const Case cases[] = {
      {1, 2, "final 0"},
      {1, 5, "final 0"},
      {2, 5, "0-1->2 final 2"},
      {4, 2, "0-1->4 2-3->5 4-5->6 final 6"},
      {6, 5, "0-4->6 5-6->7 final 7"},
      {7, 3, "0-2->7 3-5->8 6-8->9 final 9"},
      {12, 5, "0-4->12 5-9->13 10-13->14 final 14"},
      // Exactly Ways runs: one step; one more: the new run waits for the
      // one left over.
      {5, 5, "0-4->5 final 5"},
      {3, 2, "0-1->3 2-3->4 final 4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(PlanMerge(0, c.runs - 1, c.ways)), c.plan)
        << c.runs << " runs, " << c.ways << " ways";
}

TEST(MergePlan, RunsNumberedFromElsewhereKeepTheirQueue) {
  EXPECT_EQ(Show(PlanMerge(3, 4, 5)), "3-4->5 final 5");
  EXPECT_EQ(Show(PlanMerge(10, 13, 2)), "10-11->14 12-13->15 14-15->16 final 16");
}

// For every count of runs and every width: each run, given or made, is
// merged exactly once and only after it was made; every step but the last
// takes exactly Ways runs, the lowest waiting; R runs take
// ceil((R - 1) / (Ways - 1)) steps; only the final run is left.
TEST(MergePlan, EveryRunIsMergedOnceInQueueOrder) {
  for (std::int64_t runs = 1; runs <= 60; ++runs) {
    for (std::int32_t ways = 2; ways <= 5; ++ways) {
      const TMergePlan plan = PlanMerge(0, runs - 1, ways);
      const std::string what = std::to_string(runs) + " runs, " + std::to_string(ways) + " ways";
      EXPECT_EQ(static_cast<std::int64_t>(plan.Steps.size()), (runs - 1 + ways - 2) / (ways - 1))
          << what;
      std::set<std::int64_t> waiting;
      for (std::int64_t r = 0; r < runs; ++r) waiting.insert(r);
      std::int64_t next = runs;
      for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
        const TMergeStep& step = plan.Steps[i];
        ASSERT_FALSE(waiting.empty()) << what;
        EXPECT_EQ(step.First, *waiting.begin()) << what << ", step " << i;
        EXPECT_GE(step.Last, step.First + 1) << what << ", step " << i;
        if (i + 1 < plan.Steps.size()) {
          EXPECT_EQ(step.Last - step.First + 1, ways) << what << ", step " << i;
        }
        for (std::int64_t r = step.First; r <= step.Last; ++r)
          ASSERT_EQ(waiting.erase(r), 1u) << what << ": run " << r << " not waiting";
        EXPECT_EQ(step.Target, next++) << what << ", step " << i;
        waiting.insert(step.Target);
      }
      ASSERT_EQ(waiting.size(), 1u) << what;
      EXPECT_EQ(plan.Final, *waiting.begin()) << what;
    }
  }
}

// Steps that may run side by side share the processors; a step goes in two
// parts only where each of them may have two.
TEST(MergePlan, StepsInTwoPartsLeaveEveryRunningPartAProcessor) {
  struct Case {
    std::int64_t runs;
    std::int32_t ways;
    std::int32_t processors;
    std::vector<bool> inTwo;
  };
  const Case cases[] = {
      {2, 5, 2, {true}},
      {2, 5, 1, {false}},
      // 0-1->4 and 2-3->5 side by side, then 4-5->6 alone.
      {4, 2, 1, {false, false, false}},
      {4, 2, 2, {false, false, true}},
      {4, 2, 3, {false, false, true}},
      {4, 2, 4, {true, true, true}},
      // 10-13->14 waits for 0-4->12 and 5-9->13.
      {12, 5, 2, {false, false, true}},
      // 6-8->9 takes the outputs of both others.
      {7, 3, 3, {false, false, true}},
      // Five steps side by side on two processors: none in two parts.
      {25, 5, 2, {false, false, false, false, false, true}},
      {1, 5, 2, {}},
  };
  for (const Case& c : cases) {
    const TMergePlan plan = PlanMerge(0, c.runs - 1, c.ways);
    EXPECT_EQ(StepsInTwoParts(plan, platform::TThreadBudget(c.processors)), c.inTwo)
        << Show(plan) << " on " << c.processors << " processors";
  }
}
