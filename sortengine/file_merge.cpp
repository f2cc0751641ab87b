/*
 * Drives a multi-step merge of numbered run files into one final file. Merge clamps Ways and asks
 * PlanMerge for the steps. With helpers allowed and more than one step, it hands them to
 * RunStepsSideBySide with one TStepMerger per processor; otherwise it runs them in order through
 * MergeFiles on the first merger. The plan's final run is then renamed to FinalName without
 * replacing an existing file. Setting is shared by every merger, so each step takes the same
 * options.
 */
#include "sortengine/file_merge.h"

#include <algorithm>

#include "sortengine/merge_schedule.h"

TQxFileMerge::TQxFileMerge(platform::Env& Env) : Env(&Env) {
  Setting.Env = &Env;
  // MergeFiles, AnyHasRecord and FindSmallest use this merger, even before any merge has run.
  Mergers.push_back(std::make_unique<TStepMerger>(Setting));
}

TQxFileMerge::~TQxFileMerge() = default;

bool TQxFileMerge::Fail(const std::string& Reason) {
  FailureReason = Reason;
  return false;
}

void TQxFileMerge::DoCallBackStr(const std::string& Text) {
  if (OnCallBackStr) OnCallBackStr(Text.c_str());
}

void TQxFileMerge::Announce(const TMergeStep& Step) {
  DoCallBackStr("Merging files " + std::to_string(Step.First) + " - " + std::to_string(Step.Last) +
                " into " + std::to_string(Step.Target));
}

bool TQxFileMerge::Merge(const std::string& FinalName, std::int32_t Ways, std::int64_t FirstNumber,
                         std::int64_t LastNumber, TKeyBuilder& KeyBuilder) {
  // Cleared so that LastError speaks only of this call.
  FailureReason.clear();
  Setting.Ways = std::clamp(Ways, kMinMergeWays, kMaxMergeWays);
  const TMergePlan plan = PlanMerge(FirstNumber, LastNumber, Setting.Ways);
  // -1 names no run, so no output is flushed unless WriteBackFinal was set.
  Setting.FlushedRun = FinalFlushed ? plan.Final : -1;
  const platform::TThreadBudget& threads = *Setting.Threads;
  // A single-step plan goes through MergeFiles, where that step may still run in two parts.
  if (threads.AllowsHelpers() && plan.Steps.size() > 1) {
    const auto processors = static_cast<std::size_t>(threads.Processors());
    while (Mergers.size() < processors) Mergers.push_back(std::make_unique<TStepMerger>(Setting));
    std::vector<TStepMerger*> mergers;
    // Only the first Processors() mergers take part; any extra ones left from an earlier call stay
    // idle.
    for (std::size_t i = 0; i < processors; ++i) mergers.push_back(Mergers[i].get());
    if (!RunStepsSideBySide(
            plan, mergers, threads, KeyBuilder, [this](const TMergeStep& Step) { Announce(Step); },
            FailureReason))
      return false;
  } else {
    for (const TMergeStep& step : plan.Steps)
      if (!MergeFiles(step.First, step.Last, step.Target, KeyBuilder)) return false;
  }
  const platform::Status renamed = Env->RenameNoReplace(RunFileName(plan.Final), FinalName);
  if (!renamed.Ok()) return Fail(renamed.Message());
  return true;
}

bool TQxFileMerge::MergeFiles(std::int64_t First, std::int64_t Last, std::int64_t Target,
                              TKeyBuilder& KeyBuilder) {
  const TMergeStep step{First, Last, Target};
  Announce(step);
  TStepMerger& merger = *Mergers.front();
  // One step at a time: a second processor may take its second part.
  if (merger.Run(step, KeyBuilder, Setting.Threads->AllowsHelpers())) return true;
  return Fail(merger.FailureReason());
}
