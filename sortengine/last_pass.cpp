#include "sortengine/last_pass.h"

#include "cmdline/fatal_error.h"
#include "recordfile/text_file.h"
#include "sortengine/replacement.h"
#include "sortengine/temp_file.h"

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

// Opens the job's merged file for reading, handing its bytes back to the
// system's cache as they are read.
void OpenMerged(TQxTextFile& Merged, const std::string& Name, std::int64_t RecordLength,
                THandBackPace& HandBack) {
  Merged.Prepare(Name, RecordLength, TQxFile::kBufferSize, /*ApplyEofMarker=*/false);
  Merged.ExpectOwnCrLfRecords();
  Merged.ReleaseConsumedBytes(HandBack);
  Merged.OpenRead();
}

// Opens File to write what will take Place's target; returns the name of
// the file made (empty for one without a name).
std::string OpenFor(TQxTextFile& File, const TReplacement& Place, std::int64_t RecordLength,
                    const platform::TThreadBudget& Threads) {
  File.Prepare(Place.Name(), RecordLength, TQxTextFile::kRecordBufferSize);
  File.AllowWriteBehind(Threads);
  File.WriteBackEarly(Place.FlushesWritten());
  File.OpenWrite(0, false, Place.WriteMode());
  return File.CreatedName();
}

// From the start of an in-place write to its end the merged file holds the
// only complete copy of the records: a stop request leaves it and says so.
void KeepMergedWhileOverwriting(const std::string& MergedFileName,
                                std::initializer_list<const TReplacement*> Targets) {
  std::string names;
  int count = 0;
  for (const TReplacement* target : Targets) {
    if (target == nullptr || !target->Overwrites()) continue;
    names += (count++ == 0 ? "\"" : " and \"") + target->Name() + "\"";
  }
  if (count == 0) return;
  platform::StopKeepsFile(MergedFileName, "; " + names + (count == 1 ? " is" : " are") +
                                              " incomplete; the sorted records remain in \"" +
                                              MergedFileName + "\"");
}

// Whether Message is a device's, FIFO's or pipe's refusal of the data
// written into Target (a reader gone, a device full). The records are then
// lost to it, while nothing of the user's was changed.
bool RefusedByDevice(const std::string& Message, const TReplacement& Target) {
  if (!Target.IntoDevice()) return false;
  for (const char* what : {"Cannot write file \"", "Cannot close file \""})
    if (Message.rfind(what + Target.Name() + "\":", 0) == 0) return true;
  return false;
}

// After a device refused the records, when nothing was written in place:
// the merged file goes, so that it does not stop the next job; the input
// still holds every record. The end of the message says which.
std::string RemoveMergedAfterDevice(platform::Env& Env, const std::string& MergedFileName) {
  if (Env.RemoveFile(MergedFileName).Ok()) return "; removed \"" + MergedFileName + "\"";
  return "; the sorted records remain in \"" + MergedFileName + "\"";
}

}  // namespace

std::int64_t WriteLastFile(platform::Env& Env, const std::string& MergedFileName,
                           const TQxSortParser& Options, const std::vector<std::string>& HeaderList,
                           TKeyBuilder& Keys, THandBackPace& HandBack,
                           const platform::TThreadBudget& Threads, std::int64_t& Duplicates,
                           std::string& NotCarried) {
  TQxTextFile merged(Env);
  TQxTextFile output(Env);
  TQxTextFile duplicatesFile(Env);
  TReplacement outputPlace(Env, Options.OutputFileName, "Output file");
  TReplacement duplicatesPlace(Env, Options.DuplicatesFileName, "Duplicates file");
  const bool keepDuplicates = Options.IgnoreDuplicates && !Options.DuplicatesFileName.empty();
  // What is written beside a target until it takes the target's place.
  std::string outputWritten;
  std::string duplicatesWritten;
  std::int64_t written = static_cast<std::int64_t>(HeaderList.size());
  auto check = [](const platform::Status& Done) {
    if (!Done.Ok()) throw TQxIOError(Done.Message());
  };
  try {
    check(outputPlace.Check());
    if (keepDuplicates) check(duplicatesPlace.Check());
    KeepMergedWhileOverwriting(MergedFileName,
                               {&outputPlace, keepDuplicates ? &duplicatesPlace : nullptr});
    OpenMerged(merged, MergedFileName, Options.RecordLength, HandBack);
    outputWritten = OpenFor(output, outputPlace, Options.RecordLength, Threads);
    for (const std::string& header : HeaderList) output.WriteRecord(header);
    if (keepDuplicates)
      duplicatesWritten = OpenFor(duplicatesFile, duplicatesPlace, Options.RecordLength, Threads);
    written += CopyMergedRecords(merged, output, Options, Keys, duplicatesFile, Duplicates);
    merged.Close();
    std::unique_ptr<platform::File> outputFile = output.Finish();
    std::unique_ptr<platform::File> duplicatesOpen;
    if (duplicatesFile.IsOpen()) duplicatesOpen = duplicatesFile.Finish();
    // The duplicates file first: a failure to place either leaves the
    // output as it was.
    if (keepDuplicates) {
      check(duplicatesPlace.Commit(std::move(duplicatesOpen)));
      duplicatesWritten.clear();
    }
    check(outputPlace.Commit(std::move(outputFile)));
    platform::StopRemovesFile(MergedFileName);
    NotCarried = duplicatesPlace.NotCarried();
    if (!NotCarried.empty() && !outputPlace.NotCarried().empty()) NotCarried += "\r\n";
    NotCarried += outputPlace.NotCarried();
  } catch (const TQxIOError& e) {
    // The targets not yet replaced stay as they were; the merged file still
    // holds every sorted record, and the message says where.
    for (TQxTextFile* file : {&output, &duplicatesFile, &merged}) {
      try {
        if (file->IsOpen()) file->Close();
      } catch (const TQxIOError&) {
      }
    }
    outputPlace.Abort(outputWritten);
    duplicatesPlace.Abort(duplicatesWritten);
    const bool overwriting =
        outputPlace.Overwrites() || (keepDuplicates && duplicatesPlace.Overwrites());
    if (!overwriting && (RefusedByDevice(e.what(), outputPlace) ||
                         (keepDuplicates && RefusedByDevice(e.what(), duplicatesPlace)))) {
      throw TQxIOError(e.what() + RemoveMergedAfterDevice(Env, MergedFileName));
    }
    throw TQxIOError(std::string(e.what()) + "; the sorted records remain in \"" + MergedFileName +
                     "\"");
  }
  return written;
}

void PlaceMergedFile(platform::Env& Env, const std::string& MergedFileName,
                     const std::string& OutputFileName, std::string& NotCarried) {
  TReplacement output(Env, OutputFileName, "Output file");
  bool moved = false;
  platform::Status placed = output.Check();
  if (placed.Ok()) {
    KeepMergedWhileOverwriting(MergedFileName, {&output});
    placed = output.Place(MergedFileName, moved);
  }
  if (!placed.Ok() && !output.Overwrites() && RefusedByDevice(placed.Message(), output))
    FatalError(placed.Message() + RemoveMergedAfterDevice(Env, MergedFileName));
  if (!placed.Ok())
    FatalError("Can't rename\r\n" + MergedFileName + "\r\nto\r\n" + OutputFileName + "\r\n" +
               placed.Message() + "; the sorted records remain in \"" + MergedFileName + "\"");
  platform::StopRemovesFile(MergedFileName);
  if (!moved) DeleteMergedFile(Env, MergedFileName, OutputFileName);
  NotCarried = output.NotCarried();
}

bool PlacementFlushesMerged(platform::Env& Env, const std::string& MergedFileName,
                            const std::string& OutputFileName) {
  TReplacement output(Env, OutputFileName, "Output file");
  return output.Check().Ok() && output.FlushesPlaced(MergedFileName);
}

void DeleteMergedFile(platform::Env& Env, const std::string& MergedFileName,
                      const std::string& OutputFileName) {
  // A merged file left behind would stop the next job in this directory.
  const platform::Status removed = Env.RemoveFile(MergedFileName);
  if (!removed.Ok())
    FatalError(removed.Message() + "\r\nThe output file " + OutputFileName +
               " is complete; delete " + MergedFileName + " before the next job");
}
