// TQxFileMerge: merges numbered run files, at most Ways at a time, into new
// runs numbered onward until one is left, then renames that one to the
// final name. Equal keys come out in run order. Failures are reported only
// as a false result. The plan of the steps (PlanMerge), one step
// (TStepMerger) and the steps side by side (RunStepsSideBySide) are parts
// of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recordfile/cache_hand_back.h"
#include "sortengine/callback.h"
#include "sortengine/merge_plan.h"
#include "sortengine/merge_step.h"
#include "sortengine/sort_keys.h"

class TQxFileMerge {
 public:
  // Every file operation goes through Env, which must outlive the object.
  explicit TQxFileMerge(platform::Env& Env = platform::DefaultEnv());
  virtual ~TQxFileMerge();
  TQxFileMerge(const TQxFileMerge&) = delete;
  TQxFileMerge& operator=(const TQxFileMerge&) = delete;

  // Record length of the run files (0 = text); every step's files take it.
  void SetRecLen(std::int64_t Value) { Setting.RecLen = Value; }
  std::int64_t GetRecLen() const { return Setting.RecLen; }

  // The processors the merge may use (at least 1): as many steps at the
  // same time, and a step in two parts only where the plan leaves each
  // running part a processor (StepsInTwoParts). Steps whose inputs all
  // exist run side by side; the result, the progress lines and their order
  // are those of one step after the other.
  // The threads the merge may use; Threads must outlive the merging.
  void SetThreads(const platform::TThreadBudget& Threads) { Setting.Threads = &Threads; }
  // With more than one thread, a text step whose inputs hold at least
  // Bytes is merged in two parts at once: the records below a key taken
  // from the middle of its largest input, and the others, each part
  // writing its own stretch of the output.
  void SetSplitFrom(std::int64_t Bytes) { Setting.SplitFrom = Bytes; }

  // Names the file of run Number, and of the steps' outputs numbered on
  // after the runs: the caller's one naming scheme.
  void NameRunsWith(std::function<std::string(std::int64_t Number)> RunName) {
    Setting.RunName = std::move(RunName);
  }
  std::string RunFileName(std::int64_t Number) const { return Setting.RunName(Number); }
  // The inputs hand their bytes back to the system's cache at Pace's pace
  // (shared with whatever else reads the job's files); without one they
  // hand nothing back. Pace must outlive the merging.
  void HandBackAt(THandBackPace& Pace) { Setting.HandBack = &Pace; }
  // Whether the file Merge makes will be forced to the disk once complete
  // (renamed over a user's file): its last step then has it written to the
  // disk as it goes. Off until set.
  void WriteBackFinal(bool Flushed) { FinalFlushed = Flushed; }

  // Merges runs FirstNumber..LastNumber into one file named FinalName (a
  // rename that never replaces an existing file). Ways is taken within
  // the bounds of the /W option. True when all went well; after success no
  // run file is left. On failure the inputs of the failed step and every
  // run not yet merged stay on disk; an error raised while reading passes
  // through.
  bool Merge(const std::string& FinalName, std::int32_t Ways, std::int64_t FirstNumber,
             std::int64_t LastNumber, TKeyBuilder& KeyBuilder);
  // One merge step: runs First..Last into run Target; the inputs are
  // deleted.
  bool MergeFiles(std::int64_t First, std::int64_t Last, std::int64_t Target,
                  TKeyBuilder& KeyBuilder);

  // Some input slot holds a record.
  bool AnyHasRecord() const { return Mergers.front()->AnyHasRecord(); }
  // 1-based slot whose current record has the smallest key (the lowest slot
  // among equal keys); -1 when no slot holds a record.
  std::int32_t FindSmallest() const { return Mergers.front()->FindSmallest(); }

  void DoCallBackStr(const std::string& Text);

  // Why the last Merge that returned false failed, naming the file.
  const std::string& LastError() const { return FailureReason; }

  TCallBackStrEvent OnCallBackStr;

 private:
  // The progress line of a step.
  void Announce(const TMergeStep& Step);
  // Keeps the reason of a failed file operation; returns false.
  bool Fail(const std::string& Reason);

  platform::Env* Env;
  bool FinalFlushed = false;
  std::string FailureReason;
  TMergeSetting Setting;
  // [0] serves MergeFiles, AnyHasRecord and FindSmallest; more are made
  // for steps that run side by side.
  std::vector<std::unique_ptr<TStepMerger>> Mergers;
};
