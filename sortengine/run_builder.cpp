#include "sortengine/run_builder.h"

#include <vector>

#include "sortengine/run_sort.h"

TRunBuilder::TRunBuilder(platform::Env& FileSystem, const TJobFiles& JobFiles, TKeyBuilder& Builder,
                         std::int64_t Limit, std::int64_t Length, bool RecordsAreKeys,
                         const platform::TThreadBudget& Budget)
    : Env(&FileSystem),
      Files(&JobFiles),
      Keys(&Builder),
      MemoryLimit(Limit),
      RecordLength(Length),
      SelfKeyed(RecordsAreKeys),
      Threads(Budget) {
  // Every record is charged at least kRecordOverhead, which bounds the
  // records of one run; the index is made that large at once (up to a
  // sane size) rather than grown by copying.
  constexpr std::int64_t kMaxReserved = std::int64_t{1} << 24;
  const std::int64_t mostRecords = MemoryLimit / kRecordOverhead + 1;
  Records.Reserve(
      static_cast<std::size_t>(mostRecords < kMaxReserved ? mostRecords : kMaxReserved));
  // Parts of a run are sorted on a helper while the rest is read.
  constexpr std::int64_t kParts = 4;
  PartBytes = MemoryLimit / kParts;
  NextPartAt = PartBytes;
  if (Threads.AllowsHelpers() && PartBytes > 0) Presort = TRunPresort::Start();
  // The run's blocks are made ready on a helper, no more than a run holds.
  if (Threads.AllowsHelpers()) Records.PrepareAhead(static_cast<std::size_t>(MemoryLimit), Charged);
}

void TRunBuilder::HandPart() {
  const std::size_t count = Records.Count();
  if (count > PartEnd) {
    PartStarts.push_back(PartEnd);
    Presort->Hand(Records.GetEntries().data(), PartEnd, count);
    PartEnd = count;
  }
  while (NextPartAt <= Charged) NextPartAt += PartBytes;
}

// Merging sorted parts gives the order of one sort of the whole run when
// no two keys are equal, or when equal keys mean equal records; otherwise
// the entries go back to the order they were read in and the run is sorted
// whole, so that equal keys keep the order of the partition scheme.
bool TRunBuilder::SortRun() {
  const std::size_t count = Records.Count();
  if (!Presort) {
    QuickSort(Records.GetEntries().data(), 0, static_cast<std::int64_t>(count) - 1, Threads);
    return false;
  }
  Presort->Wait();
  if (PartEnd == 0) {
    // No part was handed out: the run is sorted whole.
    QuickSort(Records.GetEntries().data(), 0, static_cast<std::int64_t>(count) - 1, Threads);
    return false;
  }
  if (count > PartEnd) {
    PartStarts.push_back(PartEnd);
    SortPart(Records.GetEntries().data() + PartEnd, count - PartEnd, Threads);
    PartEnd = count;
  }
  // Even a single part is merged: it may hold equal keys in another order
  // than a sort of the whole run.
  return true;
}

void TRunBuilder::SortRunWhole() {
  Records.RestoreReadOrder();
  QuickSort(Records.GetEntries().data(), 0, static_cast<std::int64_t>(Records.Count()) - 1,
            Threads);
  // The keys of this job repeat: later runs are sorted whole at once.
  Presort.reset();
}

void TRunBuilder::WriteRun() {
  const bool inParts = SortRun();
  if (!RunFile) RunFile = std::make_unique<TQxTextFile>(*Env);
  TQxTextFile& run = *RunFile;
  try {
    run.Prepare(Files->RunFileName(Runs), RecordLength, TQxTextFile::kRecordBufferSize,
                /*ApplyEofMarker=*/false);
    run.AllowWriteBehind(Threads);
    run.OpenWrite(0, false, platform::CreateMode::kFresh);
    if (!inParts) {
      WriteSorted(run);
    } else if (!WriteMergedParts(run)) {
      // The file is begun again, from the run sorted whole.
      run.Close();
      SortRunWhole();
      run.OpenWrite(0, false, platform::CreateMode::kFresh);
      WriteSorted(run);
    }
    run.Close();
  } catch (...) {
    // The run is closed before the failure is reported, as a file of the
    // program's own may have to be deleted then.
    try {
      if (run.IsOpen()) run.Close();
    } catch (const TQxIOError&) {
    }
    throw;
  }
  ++Runs;
  Records.Clear();
  Charged = 0;
  PartStarts.clear();
  PartEnd = 0;
  NextPartAt = PartBytes;
}

// The merged parts are the order of one sort of the whole run only while
// no two keys are equal (or equal keys mean equal records).
bool TRunBuilder::WriteMergedParts(TQxTextFile& Run) {
  const TRunIndex& entries = Records.GetEntries();
  const TRunEntry* previous = nullptr;
  bool ordered = true;
  MergeParts(entries.data(), PartStarts, entries.size(), [&](const TRunEntry& entry) {
    if (!SelfKeyed && previous != nullptr && CompareEntries(*previous, entry) == 0) {
      ordered = false;
      return false;
    }
    previous = &entry;
    Run.WriteRecord(entry.RecordView());
    return true;
  });
  return ordered;
}

void TRunBuilder::WriteSorted(TQxTextFile& Run) {
  // The sorted entries point all over the run's blocks: each record is
  // fetched a few entries ahead, so that its bytes are at hand when their
  // turn comes.
  constexpr std::size_t kAhead = 8;
  const TRunIndex& entries = Records.GetEntries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) entries[i + kAhead].Prefetch();
    Run.WriteRecord(entries[i].RecordView());
  }
}

void TRunBuilder::Release() {
  Presort.reset();
  Records.Release();
  RunFile.reset();
}
