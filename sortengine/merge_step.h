// One merge step: runs merged into a new run in key order, records of
// equal keys in run order, and the merged runs deleted once the new one is
// complete. A large text step may be merged in two parts at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "recordfile/text_file.h"
#include "sortengine/merge_plan.h"
#include "sortengine/merge_split.h"
#include "sortengine/sort_keys.h"
#include "sortengine/temp_file.h"

// What the steps of one merge share. The merge keeps it and outlives its
// steps.
struct TMergeSetting {
  platform::Env* Env = nullptr;
  // The places for the bytes the readers of every step hand back to the
  // system's cache.
  THandBackPace* HandBack = nullptr;
  // The file name of run Number.
  std::function<std::string(std::int64_t Number)> RunName;
  std::int64_t RecLen = 0;  // record length of the runs (0: text)
  // The input slots a step looks at (2 to the most merge ways).
  std::int32_t Ways = kMaxMergeWays;
  // The processors the merge may use: as many steps side by side, and the
  // steps StepsInTwoParts names merged in two parts at once. With one, no
  // step writes behind on a thread of its own either.
  const platform::TThreadBudget* Threads = &platform::TThreadBudget::Single();
  // A text step that may go in two parts does so when its inputs hold at
  // least SplitFrom bytes (see FindMergeSplit), each part writing its own
  // stretch of the output.

  std::int64_t SplitFrom = std::int64_t{1} << 20;
  // The run that will be forced to the disk once complete (the last
  // step's output, to be renamed over a user's file), -1 for none: its
  // writers have it written to the disk as they go.
  std::int64_t FlushedRun = -1;
};

// Runs one step after another with the same files and buffers.
class TStepMerger {
 public:
  static constexpr std::size_t kInputs = kMaxMergeWays;

  explicit TStepMerger(const TMergeSetting& Setting);
  ~TStepMerger();
  TStepMerger(const TStepMerger&) = delete;
  TStepMerger& operator=(const TStepMerger&) = delete;

  // Merges runs Step.First..Step.Last (input slot k holds run First + k)
  // into run Step.Target, closes it, and then deletes the inputs. False on
  // a failed file operation, with the reason in FailureReason(): an input
  // that cannot be opened fails the step before its output exists; the
  // inputs stay on disk until the output is complete. An error raised
  // while reading passes through. InTwoParts: the step may be merged in two
  // parts at once, the second on a thread of its own.
  bool Run(const TMergeStep& Step, TKeyBuilder& KeyBuilder, bool InTwoParts);
  const std::string& FailureReason() const { return Lower.FailureReason; }
  // Lets go of every file and buffer of a step that failed midway, keeping
  // its inputs on disk: the step can then run again.
  void Release();

  // Some input slot (of the Ways the setting names) holds a record.
  bool AnyHasRecord() const { return Lower.AnyHasRecord(); }
  // The 1-based input slot whose current record has the smallest key (the
  // lowest slot among equal keys); -1 when no slot holds a record.
  std::int32_t FindSmallest() const { return Lower.FindSmallest(); }

 private:
  // The files and current keys of a step, or of one of its two parts.
  struct TSlots {
    explicit TSlots(const TMergeSetting& Setting);

    // Opens run First + k in input slot k, reading from byte From[k] up to
    // byte To[k] (-1: the end), and reads its first record.
    bool OpenInputs(const TMergeStep& Step, const TMergeSplit& From, const TMergeSplit& To,
                    TKeyBuilder& KeyBuilder);
    // Reads the next record of input Slot and keeps its key: a record's
    // key never changes, so it is built once, not at every comparison.
    void Advance(std::int32_t Slot, TKeyBuilder& KeyBuilder);
    bool AnyHasRecord() const;
    std::int32_t FindSmallest() const;
    // Merges the open inputs into the output and closes the output. An
    // output not open fails at the first write, or at the close of a step
    // without records, with OpenFailure.
    bool MergeOpenInputs(bool OutputOpen, const std::string& OpenFailure, TKeyBuilder& KeyBuilder);
    // Keeps Reason; returns false.
    bool Fail(const std::string& Reason);

    const TMergeSetting& Setting;
    std::array<TQxFile, kInputs> Inputs;
    TQxFile Output;
    std::array<std::string, kInputs> KeyBuffers;
    std::array<std::string_view, kInputs> Keys;
    std::array<std::uint64_t, kInputs> KeyPrefixes{};  // KeyPrefixOf the keys
    std::string FailureReason;
  };

  // The step cut at Split: the upper part on a thread of its own (or after
  // the lower one when no thread can be had), the lower part here. The
  // lower part's inputs and output are open; the lower part speaks first.
  bool MergeInTwo(const TMergeStep& Step, const TMergeSplit& Split, std::int64_t LowerBytes,
                  const std::string& OpenFailure, TKeyBuilder& KeyBuilder);
  // The upper part: the inputs from Split on, into the output from byte
  // OutputFrom on, which the lower part will not reach.
  bool MergeUpperPart(const TMergeStep& Step, const TMergeSplit& Split, std::int64_t OutputFrom,
                      TKeyBuilder& KeyBuilder);
  // Closes the inputs and deletes the runs, once the output is complete.
  bool CloseInputs(std::int32_t Count, bool InTwo);

  const TMergeSetting& Setting;
  TSlots Lower;  // the whole step, or its lower part
  // The upper part of a step merged in two; made for the first such step.
  std::unique_ptr<TSlots> Upper;
  // The two writers of such a step's output write one at a time.
  std::mutex OutputLock;
};
