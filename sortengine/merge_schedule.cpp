#include "sortengine/merge_schedule.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "platform/worker.h"

namespace {

// One step of the plan.
struct TStepProgress {
  enum class TState { kWaiting, kRunning, kDone, kFailed };
  TState State = TState::kWaiting;
  std::exception_ptr Error;
  std::string FailureReason;
};

// One merger, which runs a step at a time with a key builder of its own.
struct TMergerSlot {
  TStepMerger* Merger;
  std::unique_ptr<TKeyBuilder> Keys;
  bool Free = true;
};

class TSideBySide {
 public:
  TSideBySide(const TMergePlan& Plan, const std::vector<TStepMerger*>& Mergers,
              const platform::TThreadBudget& Threads, const TKeyBuilder& KeyBuilder)
      : Steps(Plan.Steps),
        InTwoParts(StepsInTwoParts(Plan, Threads)),
        Progress(Plan.Steps.size()),
        FreeProcessors(Threads.Processors()) {
    for (TStepMerger* merger : Mergers)
      Slots.push_back(TMergerSlot{merger, std::make_unique<TKeyBuilder>(KeyBuilder)});
  }
  TSideBySide(const TSideBySide&) = delete;
  TSideBySide& operator=(const TSideBySide&) = delete;

  // Starts the steps in plan order and waits for all that started.
  void Run(const std::function<void(const TMergeStep&)>& Announce) {
    for (std::size_t i = 0; i < Steps.size(); ++i) {
      TMergerSlot* slot = TakeSlotFor(i);
      if (slot == nullptr) break;
      Announce(Steps[i]);
      // No thread to be had: the step runs here.
      Workers.emplace_back().StartOrRun([this, i, slot] { RunStep(i, *slot); });
    }
    for (platform::TWorker& worker : Workers) worker.Join();
  }

  // The first failed step in plan order: its error raised again, or false
  // with its reason.
  bool Result(std::string& FailureReason) const {
    for (const TStepProgress& step : Progress) {
      if (step.State != TStepProgress::TState::kFailed) continue;
      if (step.Error) std::rethrow_exception(step.Error);
      FailureReason = step.FailureReason;
      return false;
    }
    return true;
  }

 private:
  // Waits until step Index may start and takes a free merger for it; null
  // once a step has failed.
  TMergerSlot* TakeSlotFor(std::size_t Index) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [&] {
      return Failed ||
             (FreeSlot() != nullptr && InputsReady(Steps[Index]) &&
              FreeProcessors >= ProcessorsOf(Index) && WaitingAlone.empty() && !RunningAlone);
    });
    if (Failed) return nullptr;
    FreeProcessors -= ProcessorsOf(Index);
    ++Active;
    TMergerSlot* slot = FreeSlot();
    slot->Free = false;
    Progress[Index].State = TStepProgress::TState::kRunning;
    return slot;
  }

  void RunStep(std::size_t Index, TMergerSlot& Slot) {
    bool ok = false;
    std::exception_ptr error;
    try {
      ok = RunOrRetryAlone(Index, Slot);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(Mutex);
    --Active;
    TStepProgress& step = Progress[Index];
    step.State = ok ? TStepProgress::TState::kDone : TStepProgress::TState::kFailed;
    step.Error = error;
    if (!ok) {
      step.FailureReason = Slot.Merger->FailureReason();
      Failed = true;
    }
    Slot.Free = true;
    FreeProcessors += ProcessorsOf(Index);
    Changed.notify_all();
  }

  // Runs step Index. When its memory cannot be had, it lets go of what it
  // took, waits until no other step runs, has the idle mergers let go of
  // the buffers they keep, and runs once more in one part, as on one
  // processor: memory for helpers is no reason to fail a job that one
  // processor would finish.
  bool RunOrRetryAlone(std::size_t Index, TMergerSlot& Slot) {
    try {
      return Slot.Merger->Run(Steps[Index], *Slot.Keys, InTwoParts[Index]);
    } catch (const std::bad_alloc&) {
      Slot.Merger->Release();
    }
    WaitToRunAlone(Index);
    struct TAloneEnd {
      TSideBySide& Steps;
      ~TAloneEnd() {
        {
          std::lock_guard<std::mutex> lock(Steps.Mutex);
          Steps.RunningAlone = false;
        }
        Steps.Changed.notify_all();
      }
    } aloneEnd{*this};
    return Slot.Merger->Run(Steps[Index], *Slot.Keys, false);
  }

  // Waits until no step but those waiting likewise runs, the lowest first,
  // then frees the buffers of the mergers no step uses.
  void WaitToRunAlone(std::size_t Index) {
    std::unique_lock<std::mutex> lock(Mutex);
    WaitingAlone.insert(Index);
    Changed.notify_all();
    Changed.wait(lock, [&] {
      return !RunningAlone && *WaitingAlone.begin() == Index &&
             Active == static_cast<std::int32_t>(WaitingAlone.size());
    });
    WaitingAlone.erase(Index);
    RunningAlone = true;
    for (TMergerSlot& slot : Slots)
      if (slot.Free) slot.Merger->Release();
  }

  // Step i writes run Steps[0].Target + i; a run below that existed before
  // the merge.
  bool InputsReady(const TMergeStep& Step) const {
    const std::int64_t firstOutput = Steps.front().Target;
    for (std::int64_t run = Step.First; run <= Step.Last; ++run)
      if (run >= firstOutput && Progress[static_cast<std::size_t>(run - firstOutput)].State !=
                                    TStepProgress::TState::kDone)
        return false;
    return true;
  }

  std::int32_t ProcessorsOf(std::size_t Index) const { return InTwoParts[Index] ? 2 : 1; }

  TMergerSlot* FreeSlot() {
    for (TMergerSlot& slot : Slots)
      if (slot.Free) return &slot;
    return nullptr;
  }

  const std::vector<TMergeStep>& Steps;
  const std::vector<bool> InTwoParts;   // one per step
  std::vector<TStepProgress> Progress;  // one per step
  std::vector<TMergerSlot> Slots;
  std::mutex Mutex;
  std::int32_t FreeProcessors;  // not taken by a running step
  std::int32_t Active = 0;      // steps started and not ended
  // Steps that ran out of memory beside others, waiting to run alone.
  std::set<std::size_t> WaitingAlone;
  bool RunningAlone = false;  // one of them runs now
  std::condition_variable Changed;
  bool Failed = false;
  // Last: joined before the fields they use go. A deque, so that a worker
  // stays where it was made while its thread runs.
  std::deque<platform::TWorker> Workers;
};

}  // namespace

bool RunStepsSideBySide(const TMergePlan& Plan, const std::vector<TStepMerger*>& Mergers,
                        const platform::TThreadBudget& Threads, const TKeyBuilder& KeyBuilder,
                        const std::function<void(const TMergeStep&)>& Announce,
                        std::string& FailureReason) {
  if (Plan.Steps.empty()) return true;
  TSideBySide steps(Plan, Mergers, Threads, KeyBuilder);
  steps.Run(Announce);
  return steps.Result(FailureReason);
}
