/*
 * Plans a merge as a queue of steps, each merging the oldest waiting runs into a new run. It also
 * groups the steps into waves by which outputs they read, and gives a step two processors only
 * when its wave leaves room.
 */
#include "sortengine/merge_plan.h"

#include <algorithm>

#include "platform/worker.h"

TMergePlan PlanMerge(std::int64_t FirstRun, std::int64_t LastRun, std::int32_t Ways) {
  TMergePlan plan;
  std::int64_t target = LastRun + 1;
  std::int64_t first = FirstRun;
  std::int64_t last = LastRun;
  while (first < last) {
    std::int64_t groupLast = first + Ways - 1;
    if (groupLast > last) groupLast = last;
    plan.Steps.push_back(TMergeStep{first, groupLast, target});
    first = groupLast + 1;
    // The output joins the queue as its newest run. For example, runs 1..7 with Ways 5 plan
    // 1..5→8, then 6..8→9, and Final is 9.
    last = target;
    ++target;
  }
  plan.Final = last;
  return plan;
}

std::vector<bool> StepsInTwoParts(const TMergePlan& Plan, const platform::TThreadBudget& Threads) {
  const std::int32_t Processors = Threads.Processors();
  const std::size_t count = Plan.Steps.size();
  std::vector<bool> inTwo(count, false);
  if (count == 0) return inTwo;
  // Step i writes run firstOutput + i; a lower run existed before the merge.
  const std::int64_t firstOutput = Plan.Steps.front().Target;
  std::vector<std::size_t> wave(count, 0);
  std::vector<std::int32_t> waveSize;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::int64_t run = Plan.Steps[i].First; run <= Plan.Steps[i].Last; ++run)
      if (run >= firstOutput)
        wave[i] = std::max(wave[i], wave[static_cast<std::size_t>(run - firstOutput)] + 1);
    if (waveSize.size() <= wave[i]) waveSize.resize(wave[i] + 1, 0);
    ++waveSize[wave[i]];
  }
  for (std::size_t i = 0; i < count; ++i)
    inTwo[i] = Processors >= 2 * std::min(waveSize[wave[i]], Processors);
  return inTwo;
}
