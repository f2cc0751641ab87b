#include "sortengine/merge_plan.h"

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
    last = target;
    ++target;
  }
  plan.Final = last;
  return plan;
}
