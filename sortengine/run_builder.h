// TRunBuilder: collects the records of one run with their keys, charges
// them against the job's memory budget, has the run's parts sorted on a
// helper while the rest is read, and writes each full run sorted into its
// run file. Emits no progress line: the caller says what it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "recordfile/text_file.h"
#include "sortengine/job_files.h"
#include "sortengine/run_presort.h"
#include "sortengine/run_store.h"
#include "sortengine/sort_keys.h"

class TRunBuilder {
 public:
  // Charged per record on top of its length.
  static constexpr std::int64_t kRecordOverhead = 10;

  // Runs of up to MemoryLimit bytes charged, written to Files' run files
  // through Env with records of RecordLength (0: text). Keys builds the
  // keys unless every record is its own key (SelfKeyed). Parts are sorted
  // on a helper where Threads allows one. Env, Files, Keys and Threads
  // must outlive the builder. Reserves the run's index at once.
  TRunBuilder(platform::Env& Env, const TJobFiles& Files, TKeyBuilder& Keys,
              std::int64_t MemoryLimit, std::int64_t RecordLength, bool SelfKeyed,
              const platform::TThreadBudget& Threads);
  TRunBuilder(const TRunBuilder&) = delete;
  TRunBuilder& operator=(const TRunBuilder&) = delete;

  // Adds Record and its key to the run (nothing is charged).
  void Add(std::string_view Record) {
    // The parts out on the helper must be sorted before a full index moves
    // to a larger place.
    if (Presort && Records.Full()) Presort->Wait();
    if (SelfKeyed) {
      Records.AddSelfKeyed(Record);
      return;
    }
    KeyScratch.clear();
    Keys->Append(Record, KeyScratch);
    Records.Add(Record, KeyScratch);
  }
  // Charges a record read (taken or dropped) against the budget. True when
  // the run is full and is to be written; otherwise the records read since
  // the last part may go to the helper.
  bool Charge(std::string_view Record) {
    Charged += static_cast<std::int64_t>(Record.size()) + kRecordOverhead;
    if (Charged > MemoryLimit) return true;
    if (Presort && Charged >= NextPartAt) HandPart();
    return false;
  }

  // Sorts the run and writes it as run RunCount(); then starts the next
  // run (empty, nothing charged). Record-file errors propagate, with the
  // run file closed.
  void WriteRun();
  // Gives back the memory of the records and the index, stops the helper
  // and closes the run writer: the runs are complete.
  void Release();

  // Parts of runs are sorted on the helper (false once keys repeat).
  bool SortsParts() const { return Presort != nullptr; }
  const TRecordKeyList& RecordList() const { return Records; }
  // Runs written so far; also the number of the next one.
  std::int32_t RunCount() const { return Runs; }
  // Memory charged since the last run was written.
  std::int64_t MemoryUsed() const { return Charged; }

 private:
  // Gives the records read since the last part to the helper.
  void HandPart();
  // Sorts the current run. True when it is left in sorted parts (PartStarts)
  // to be written merged; false when it is sorted whole.
  bool SortRun();
  // Sorts the run whole, from the order it was read in, after its parts
  // showed equal keys; later runs are sorted whole from the start.
  void SortRunWhole();
  // Writes the run from its sorted parts, merged; false (and Run left
  // incomplete) at the first two equal keys, which a sort of the whole
  // run may order otherwise.
  bool WriteMergedParts(TQxTextFile& Run);
  // Writes the run sorted whole.
  void WriteSorted(TQxTextFile& Run);

  platform::Env* Env;
  const TJobFiles* Files;
  TKeyBuilder* Keys;
  const std::int64_t MemoryLimit;
  const std::int64_t RecordLength;
  // Every record is its own key, so records with equal keys are equal.
  const bool SelfKeyed;
  const platform::TThreadBudget& Threads;

  TRecordKeyList Records;
  std::string KeyScratch;
  std::int32_t Runs = 0;
  std::int64_t Charged = 0;
  // Writes one run after another with the same buffers.
  std::unique_ptr<TQxTextFile> RunFile;

  // The parts of a run sorted on a helper while the run is read (null when
  // each run is sorted whole: one core, an index that might have to grow,
  // or equal keys seen in a run).
  std::unique_ptr<TRunPresort> Presort;
  std::vector<std::size_t> PartStarts;  // the first entry of each part
  std::size_t PartEnd = 0;              // entries handed out so far
  std::int64_t PartBytes = 0;           // memory charged between two parts
  std::int64_t NextPartAt = 0;          // Charged at which a part is due
};
