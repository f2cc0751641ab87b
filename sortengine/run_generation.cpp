// The run writer and the last-file pass.
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "sortengine/file_sorter.h"
#include "sortengine/run_presort.h"
#include "sortengine/run_sort.h"
#include "sortengine/sort_keys.h"

// Merging sorted parts gives the order of one sort of the whole run when
// no two keys are equal, or when equal keys mean equal records; otherwise
// the entries go back to the order they were read in and the run is sorted
// whole, so that equal keys keep the order of the partition scheme.
bool TQxFileSorter::SortRun() {
  const std::size_t count = RecordList.Count();
  if (!Presort) {
    QuickSort(RecordList.GetEntries().data(), 0, static_cast<std::int64_t>(count) - 1,
              SortThreads());
    return false;
  }
  Presort->Wait();
  if (PartEnd == 0) {
    // No part was handed out: the run is sorted whole.
    QuickSort(RecordList.GetEntries().data(), 0, static_cast<std::int64_t>(count) - 1,
              SortThreads());
    return false;
  }
  if (count > PartEnd) {
    PartStarts.push_back(PartEnd);
    SortPart(RecordList.GetEntries().data() + PartEnd, count - PartEnd, SortThreads());
    PartEnd = count;
  }
  // Even a single part is merged: it may hold equal keys in another order
  // than a sort of the whole run.
  return true;
}

void TQxFileSorter::SortRunWhole() {
  RecordList.RestoreReadOrder();
  QuickSort(RecordList.GetEntries().data(), 0, static_cast<std::int64_t>(RecordList.Count()) - 1,
            SortThreads());
  // The keys of this job repeat: later runs are sorted whole at once.
  Presort.reset();
}

void TQxFileSorter::WriteRun() {
  LockTempDirectory();
  DoCallBackStr("Sorting/Writing to file " + std::to_string(RunCount) + "...");
  bool inParts = SortRun();
  if (!RunFile) RunFile = std::make_unique<TQxTextFile>(*Env);
  TQxTextFile& run = *RunFile;
  try {
    run.Prepare(FileMerge->TempFileName(RunCount), SortParser->RecordLength, kBufferSize,
                /*ApplyEofMarker=*/false);
    run.OpenWrite(0, false, platform::CreateMode::kFresh);
    const std::vector<TRunEntry>& entries = RecordList.GetEntries();
    if (inParts) {
      // The merged parts are the order of one sort of the whole run only
      // while no two keys are equal (or equal keys mean equal records). At
      // the first equal pair the file is begun again, from the run sorted
      // whole.
      const TRunEntry* previous = nullptr;
      MergeParts(entries.data(), PartStarts, entries.size(), [&](const TRunEntry& entry) {
        if (!RecordsAreKeys && previous != nullptr && CompareEntries(*previous, entry) == 0) {
          inParts = false;
          return false;
        }
        previous = &entry;
        run.WriteRecord(entry.RecordView());
        return true;
      });
      if (!inParts) {
        run.Close();
        SortRunWhole();
        run.OpenWrite(0, false, platform::CreateMode::kFresh);
      }
    }
    if (!inParts) {
      // The sorted entries point all over the run's blocks: each record is
      // fetched a few entries ahead, so that its bytes are at hand when
      // their turn comes.
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + kAhead < entries.size()) entries[i + kAhead].Prefetch();
        run.WriteRecord(entries[i].RecordView());
      }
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
  ++RunCount;
  RecordList.Clear();
  MemoryUsed = 0;
  PartStarts.clear();
  PartEnd = 0;
  NextPartAt = PartBytes;
}

namespace {

// Copies the merged records to Output, dropping duplicates under /D.
// Returns the records written.
std::int64_t CopyMergedRecords(TQxTextFile& Merged, TQxTextFile& Output,
                               const TQxSortParser& Options, TKeyBuilder& Keys,
                               TQxTextFile& DuplicatesFile, std::int64_t& Duplicates) {
  std::int64_t written = 0;
  if (!Options.IgnoreDuplicates) {
    while (!Merged.EndOfFile()) {
      Output.WriteRecord(Merged.ReadRecordView());
      ++written;
    }
    return written;
  }
  const bool keepDuplicates = DuplicatesFile.IsOpen();
  std::string previousKey;
  std::string key;
  if (!Merged.EndOfFile()) {
    std::string_view record = Merged.ReadRecordView();
    Keys.Append(record, previousKey);
    Output.WriteRecord(record);
    ++written;
  }
  while (!Merged.EndOfFile()) {
    std::string_view record = Merged.ReadRecordView();
    key.clear();
    Keys.Append(record, key);
    if (key != previousKey) {
      Output.WriteRecord(record);
      previousKey.swap(key);
      ++written;
    } else {
      ++Duplicates;
      if (keepDuplicates) DuplicatesFile.WriteRecord(record);
    }
  }
  return written;
}

}  // namespace

std::int64_t TQxFileSorter::ProcessLastFile(const std::string& MergedFileName) {
  const TQxSortParser& options = *SortParser;
  DoCallBackStr("Processing last file...");
  TQxTextFile merged(*Env);
  TQxTextFile output(*Env);
  TQxTextFile duplicatesFile(*Env);
  TReplacement outputPlace(*Env, options.OutputFileName, "Output file");
  TReplacement duplicatesPlace(*Env, options.DuplicatesFileName, "Duplicates file");
  const bool keepDuplicates = options.IgnoreDuplicates && !options.DuplicatesFileName.empty();
  // What is written beside a target until it takes the target's place.
  std::string outputWritten;
  std::string duplicatesWritten;
  std::int64_t written = static_cast<std::int64_t>(HeaderList.size());
  std::int64_t duplicates = 0;
  auto check = [](const platform::Status& Done) {
    if (!Done.Ok()) throw TQxIOError(Done.Message());
  };
  try {
    check(outputPlace.Check());
    if (keepDuplicates) check(duplicatesPlace.Check());
    merged.Prepare(MergedFileName, options.RecordLength, TQxFile::kBufferSize,
                   /*ApplyEofMarker=*/false);
    merged.ExpectOwnCrLfRecords();
    merged.ReleaseConsumedBytes(FileMerge->HandBack());
    merged.OpenRead();
    output.Prepare(outputPlace.Name(), options.RecordLength, kBufferSize);
    output.OpenWrite(0, false, outputPlace.WriteMode());
    outputWritten = output.CreatedName();
    for (const std::string& header : HeaderList) output.WriteRecord(header);
    if (keepDuplicates) {
      duplicatesFile.Prepare(duplicatesPlace.Name(), options.RecordLength, kBufferSize);
      duplicatesFile.OpenWrite(0, false, duplicatesPlace.WriteMode());
      duplicatesWritten = duplicatesFile.CreatedName();
    }
    written += CopyMergedRecords(merged, output, options, *Keys, duplicatesFile, duplicates);
    merged.Close();
    output.Close();
    if (duplicatesFile.IsOpen()) duplicatesFile.Close();
    // The duplicates file first: a failure to place either leaves the
    // output as it was.
    if (keepDuplicates) {
      check(duplicatesPlace.Commit(duplicatesWritten));
      duplicatesWritten.clear();
    }
    check(outputPlace.Commit(outputWritten));
  } catch (const TQxIOError& e) {
    // The targets not yet replaced stay as they were; the merged file still
    // holds every sorted record, and the message says where.
    for (TQxTextFile* file : {&output, &duplicatesFile}) {
      try {
        if (file->IsOpen()) file->Close();
      } catch (const TQxIOError&) {
      }
    }
    outputPlace.Abort(outputWritten);
    duplicatesPlace.Abort(duplicatesWritten);
    throw TQxIOError(std::string(e.what()) + "; the sorted records remain in \"" + MergedFileName +
                     "\"");
  }
  if (options.IgnoreDuplicates)
    DoCallBackStr(std::to_string(duplicates) + " duplicate record(s) ignored.");
  DeleteMergedFile(MergedFileName);
  return written;
}
