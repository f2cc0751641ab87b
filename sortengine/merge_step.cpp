#include "sortengine/merge_step.h"

#include <exception>
#include <vector>

#include "platform/worker.h"
#include "sortengine/run_store.h"

TStepMerger::TSlots::TSlots(const TMergeSetting& Setting) : Setting(Setting) {
  for (TQxFile& input : Inputs) {
    input.Env = Setting.Env;
    input.HandBack = Setting.HandBack;
  }
  Output.Env = Setting.Env;
}

bool TStepMerger::TSlots::Fail(const std::string& Reason) {
  FailureReason = Reason;
  return false;
}

bool TStepMerger::TSlots::OpenInputs(const TMergeStep& Step, const TMergeSplit& From,
                                     const TMergeSplit& To, TKeyBuilder& KeyBuilder) {
  const std::int32_t inputs = static_cast<std::int32_t>(Step.Last - Step.First + 1);
  for (std::int32_t k = 0; k < inputs; ++k) {
    const auto slot = static_cast<std::size_t>(k);
    TQxFile& input = Inputs[slot];
    input.RecLen = Setting.RecLen;
    if (!input.OpenPart(Setting.RunName(Step.First + k), false, From[slot], To[slot]))
      return Fail(input.LastError);
    Advance(k, KeyBuilder);
  }
  return true;
}

void TStepMerger::TSlots::Advance(std::int32_t Slot, TKeyBuilder& KeyBuilder) {
  const auto slot = static_cast<std::size_t>(Slot);
  std::string_view record;
  if (!Inputs[slot].ReadNext(record)) {
    Keys[slot] = {};
    return;
  }
  std::string_view key = record;  // the whole record is the key
  if (!KeyBuilder.Specs().empty()) {
    std::string& buffer = KeyBuffers[slot];
    buffer.clear();
    KeyBuilder.Append(record, buffer);
    key = buffer;
  }
  Keys[slot] = key;
  KeyPrefixes[slot] = KeyPrefixOf(key);
}

bool TStepMerger::TSlots::AnyHasRecord() const {
  for (std::int32_t i = 0; i < Setting.Ways; ++i)
    if (Inputs[static_cast<std::size_t>(i)].HasRecord) return true;
  return false;
}

std::int32_t TStepMerger::TSlots::FindSmallest() const {
  std::int32_t best = -1;
  std::uint64_t bestPrefix = 0;
  const std::int32_t ways = Setting.Ways;
  for (std::int32_t i = 1; i <= ways; ++i) {
    const auto slot = static_cast<std::size_t>(i - 1);
    if (!Inputs[slot].HasRecord) continue;
    const std::uint64_t mine = KeyPrefixes[slot];
    if (best == -1) {
      best = i;
      bestPrefix = mine;
      continue;
    }
    // Strictly smaller only, so that the lowest slot wins among equal keys.
    // Which slot wins is random: a select, not a jump the processor would
    // mispredict half the time.
    bool smaller = mine < bestPrefix;
    if (mine == bestPrefix && !PrefixSettlesTies(mine))
      smaller = CompareKeyTails(Keys[slot], Keys[static_cast<std::size_t>(best - 1)]) < 0;
    const std::uint64_t take = 0 - static_cast<std::uint64_t>(smaller);
    best = static_cast<std::int32_t>((static_cast<std::uint64_t>(i) & take) |
                                     (static_cast<std::uint64_t>(best) & ~take));
    bestPrefix = (mine & take) | (bestPrefix & ~take);
  }
  return best;
}

bool TStepMerger::TSlots::MergeOpenInputs(bool OutputOpen, const std::string& OpenFailure,
                                          TKeyBuilder& KeyBuilder) {
  auto outputFailure = [&] { return Fail(OutputOpen ? Output.LastError : OpenFailure); };
  for (;;) {
    const std::int32_t s = FindSmallest();
    if (s < 0) break;
    // The lowest slot wins among equal keys, so while the winner's next key
    // is the one it gave, it is the smallest again: short keys that repeat
    // (those the prefix holds whole) go out without a search.
    const auto slot = static_cast<std::size_t>(s - 1);
    TQxFile& input = Inputs[slot];
    std::uint64_t given;
    do {
      if (!Output.WriteNext(input.CurrentRecord)) return outputFailure();
      given = KeyPrefixes[slot];
      Advance(s - 1, KeyBuilder);
    } while (input.HasRecord && KeyPrefixes[slot] == given && PrefixSettlesTies(given));
  }
  // The output is closed (and so flushed) before any input is deleted: an
  // output that cannot be completed fails the step while its inputs still
  // hold the records.
  if (!Output.Close()) return outputFailure();
  return true;
}

TStepMerger::TStepMerger(const TMergeSetting& Setting) : Setting(Setting), Lower(Setting) {}

TStepMerger::~TStepMerger() = default;

void TStepMerger::Release() {
  for (TSlots* part : {&Lower, Upper.get()}) {
    if (part == nullptr) continue;
    for (TQxFile& input : part->Inputs) input.Release();
    part->Output.Release();
  }
}

bool TStepMerger::Run(const TMergeStep& Step, TKeyBuilder& KeyBuilder, bool InTwoParts) {
  const std::int32_t inputs = static_cast<std::int32_t>(Step.Last - Step.First + 1);
  TMergeSplit split{};
  bool inTwo = false;
  if (InTwoParts && Setting.RecLen == 0) {
    std::vector<std::string> names;
    for (std::int64_t run = Step.First; run <= Step.Last; ++run)
      names.push_back(Setting.RunName(run));
    inTwo = FindMergeSplit(*Setting.Env, names, Setting.SplitFrom, KeyBuilder, split);
  }
  TMergeSplit from{};
  TMergeSplit to;
  to.fill(-1);
  std::int64_t lowerBytes = 0;
  if (inTwo) {
    to = split;
    for (std::int32_t k = 0; k < inputs; ++k) lowerBytes += split[static_cast<std::size_t>(k)];
  }
  if (!Lower.OpenInputs(Step, from, to, KeyBuilder)) return false;
  Lower.Output.RecLen = Setting.RecLen;
  Lower.Output.WriteThreads = Setting.Threads;
  Lower.Output.WriteLock = inTwo ? &OutputLock : nullptr;
  Lower.Output.WriteBackEarly = Step.Target == Setting.FlushedRun;
  // A failed open shows at the first write, or at the close of a step
  // without records.
  const bool outputOpen = Lower.Output.Open(Setting.RunName(Step.Target), true);
  const std::string openFailure = Lower.Output.LastError;

  // The upper part starts once the output exists.
  const bool upperPart = inTwo && outputOpen;
  const bool merged = upperPart ? MergeInTwo(Step, split, lowerBytes, openFailure, KeyBuilder)
                                : Lower.MergeOpenInputs(outputOpen, openFailure, KeyBuilder);
  return merged && CloseInputs(inputs, upperPart);
}

bool TStepMerger::MergeInTwo(const TMergeStep& Step, const TMergeSplit& Split,
                             std::int64_t LowerBytes, const std::string& OpenFailure,
                             TKeyBuilder& KeyBuilder) {
  if (!Upper) Upper = std::make_unique<TSlots>(Setting);
  Upper->Output.WriteLock = &OutputLock;
  TKeyBuilder upperKeys(KeyBuilder);
  bool upperDone = false;
  bool upperOk = true;
  std::exception_ptr upperError;
  auto runUpper = [&] {
    try {
      upperOk = MergeUpperPart(Step, Split, LowerBytes, upperKeys);
    } catch (...) {
      upperError = std::current_exception();
      upperOk = false;
    }
    upperDone = true;
  };
  // No thread to be had: the upper part follows the lower one here.
  platform::TWorker upper;
  upper.Start(runUpper);
  bool lowerOk = false;
  std::exception_ptr lowerError;
  try {
    lowerOk = Lower.MergeOpenInputs(true, OpenFailure, KeyBuilder);
  } catch (...) {
    lowerError = std::current_exception();
  }
  upper.Join();
  if (!upperDone && !lowerError && lowerOk) runUpper();
  // The lower part speaks first, as it would in a merge from start to end.
  if (lowerError) std::rethrow_exception(lowerError);
  if (!lowerOk) return false;
  if (upperError) std::rethrow_exception(upperError);
  if (!upperOk) return Lower.Fail(Upper->FailureReason);
  return true;
}

bool TStepMerger::MergeUpperPart(const TMergeStep& Step, const TMergeSplit& Split,
                                 std::int64_t OutputFrom, TKeyBuilder& KeyBuilder) {
  TMergeSplit to;
  to.fill(-1);
  if (!Upper->OpenInputs(Step, Split, to, KeyBuilder)) return false;
  Upper->Output.RecLen = Setting.RecLen;
  Upper->Output.WriteThreads = Setting.Threads;
  Upper->Output.WriteBackEarly = Step.Target == Setting.FlushedRun;
  const bool outputOpen = Upper->Output.OpenPart(Setting.RunName(Step.Target), true, OutputFrom);
  const std::string openFailure = Upper->Output.LastError;
  return Upper->MergeOpenInputs(outputOpen, openFailure, KeyBuilder);
}

bool TStepMerger::CloseInputs(std::int32_t Count, bool InTwo) {
  for (std::int32_t k = 0; InTwo && k < Count; ++k) {
    TQxFile& input = Upper->Inputs[static_cast<std::size_t>(k)];
    if (input.IsOpen && !input.Close()) return Lower.Fail(input.LastError);
  }
  for (std::int32_t k = 0; k < Count; ++k) {
    TQxFile& input = Lower.Inputs[static_cast<std::size_t>(k)];
    if (input.IsOpen) {
      if (!input.Close()) return Lower.Fail(input.LastError);
      if (!input.Remove()) return Lower.Fail(input.LastError);
    }
  }
  return true;
}
