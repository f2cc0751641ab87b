// The plan of a merge: which runs each step merges, and into which run.
// Only numbers; no file is touched.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {
class TThreadBudget;
}  // namespace platform

// How many runs one step merges at the most (the /W option's bounds): the
// merge keeps an input slot for each.
constexpr std::int32_t kMinMergeWays = 2;
constexpr std::int32_t kMaxMergeWays = 5;
constexpr std::int32_t kDefaultMergeWays = 5;

// One merge step: runs First..Last merged into run Target.
struct TMergeStep {
  std::int64_t First;
  std::int64_t Last;
  std::int64_t Target;

  bool operator==(const TMergeStep&) const = default;
};

struct TMergePlan {
  // In the order the steps are announced. A step's output is a later
  // step's input, never an earlier one's.
  std::vector<TMergeStep> Steps;
  // The run left when every step is done.
  std::int64_t Final;
};

// Merges runs FirstRun..LastRun at most Ways (at least 2) at a time. The
// runs form a queue: each step takes the lowest-numbered runs still
// waiting and appends its output under the next free number (LastRun + 1
// first), so records of equal keys keep run order. Every step but the last
// merges exactly Ways runs.
TMergePlan PlanMerge(std::int64_t FirstRun, std::int64_t LastRun, std::int32_t Ways);

// For each step of Plan, whether it is merged in two parts at once when
// the merge has Threads' processors. The steps of one wave (those whose
// inputs are ready once the steps of the waves before are done) may run
// side by side, at most one a processor; a step goes in two parts only
// where each of those may have a second processor. The answer depends on
// the plan alone, never on how fast a step runs, so a job opens the same
// files every time.
std::vector<bool> StepsInTwoParts(const TMergePlan& Plan, const platform::TThreadBudget& Threads);
