#include "sortengine/last_pass.h"

#include "recordfile/text_file.h"
#include "sortengine/replacement.h"
#include "sortengine/temp_file.h"

namespace {

// Copies the merged records to Output, dropping duplicates under /D.
// Returns the records written.
std::int64_t CopyMergedRecords(TQxTextFile& Merged, TQxTextFile& Output, bool DropDuplicates,
                               TKeyBuilder& Keys, TQxTextFile& DuplicatesFile,
                               std::int64_t& Duplicates) {
  std::int64_t written = 0;
  if (!DropDuplicates) {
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

// One run of the last pass over its files. The record files raise
// TQxIOError, the placement answers with a Status: Write turns both into
// the one Status the pass returns.
class TLastPass {
 public:
  TLastPass(platform::Env& Env, const std::string& MergedFileName, const TLastPassFiles& Files,
            const platform::TThreadBudget& Threads)
      : Env(Env),
        MergedFileName(MergedFileName),
        Files(Files),
        Threads(Threads),
        Merged(Env),
        Output(Env),
        DuplicatesFile(Env),
        OutputPlace(Env, Files.OutputFileName, "Output file"),
        DuplicatesPlace(Env, Files.DuplicatesFileName, "Duplicates file"),
        KeepDuplicates(Files.DropDuplicates && !Files.DuplicatesFileName.empty()) {}

  platform::Status Write(const std::vector<std::string>& HeaderList, TKeyBuilder& Keys,
                         THandBackPace& HandBack, TLastPassResult& Result) {
    platform::Status done;
    try {
      done = WriteAndPlace(HeaderList, Keys, HandBack, Result);
    } catch (const TQxIOError& e) {
      done = platform::Status::Failure(e.what());
    }
    if (!done.Ok()) return Abandon(done);
    platform::StopRemovesFile(MergedFileName);
    Result.NotCarried = DuplicatesPlace.NotCarried();
    if (!Result.NotCarried.empty() && !OutputPlace.NotCarried().empty())
      Result.NotCarried += "\r\n";
    Result.NotCarried += OutputPlace.NotCarried();
    return {};
  }

 private:
  platform::Status WriteAndPlace(const std::vector<std::string>& HeaderList, TKeyBuilder& Keys,
                                 THandBackPace& HandBack, TLastPassResult& Result) {
    platform::Status checked = OutputPlace.Check();
    if (checked.Ok() && KeepDuplicates) checked = DuplicatesPlace.Check();
    if (!checked.Ok()) return checked;
    KeepMergedWhileOverwriting(MergedFileName,
                               {&OutputPlace, KeepDuplicates ? &DuplicatesPlace : nullptr});
    OpenMerged(Merged, MergedFileName, Files.RecordLength, HandBack);
    OutputWritten = OpenFor(Output, OutputPlace, Files.RecordLength, Threads);
    for (const std::string& header : HeaderList) Output.WriteRecord(header);
    if (KeepDuplicates)
      DuplicatesWritten = OpenFor(DuplicatesFile, DuplicatesPlace, Files.RecordLength, Threads);
    Result.Written = static_cast<std::int64_t>(HeaderList.size()) +
                     CopyMergedRecords(Merged, Output, Files.DropDuplicates, Keys, DuplicatesFile,
                                       Result.Duplicates);
    Merged.Close();
    std::unique_ptr<platform::File> outputFile = Output.Finish();
    std::unique_ptr<platform::File> duplicatesOpen;
    if (DuplicatesFile.IsOpen()) duplicatesOpen = DuplicatesFile.Finish();
    // The duplicates file first: a failure to place either leaves the
    // output as it was.
    if (KeepDuplicates) {
      const platform::Status placed = DuplicatesPlace.Commit(std::move(duplicatesOpen));
      if (!placed.Ok()) return placed;
      DuplicatesWritten.clear();
    }
    return OutputPlace.Commit(std::move(outputFile));
  }

  // The targets not yet replaced stay as they were; the merged file still
  // holds every sorted record, and the message says where.
  platform::Status Abandon(const platform::Status& Failed) {
    for (TQxTextFile* file : {&Output, &DuplicatesFile, &Merged}) {
      try {
        if (file->IsOpen()) file->Close();
      } catch (const TQxIOError&) {
      }
    }
    OutputPlace.Abort(OutputWritten);
    DuplicatesPlace.Abort(DuplicatesWritten);
    const std::string& message = Failed.Message();
    const bool overwriting =
        OutputPlace.Overwrites() || (KeepDuplicates && DuplicatesPlace.Overwrites());
    if (!overwriting && (RefusedByDevice(message, OutputPlace) ||
                         (KeepDuplicates && RefusedByDevice(message, DuplicatesPlace))))
      return platform::Status::Failure(message + RemoveMergedAfterDevice(Env, MergedFileName));
    return platform::Status::Failure(message + "; the sorted records remain in \"" +
                                     MergedFileName + "\"");
  }

  platform::Env& Env;
  const std::string& MergedFileName;
  const TLastPassFiles& Files;
  const platform::TThreadBudget& Threads;
  TQxTextFile Merged;
  TQxTextFile Output;
  TQxTextFile DuplicatesFile;
  TReplacement OutputPlace;
  TReplacement DuplicatesPlace;
  const bool KeepDuplicates;
  // What is written beside a target until it takes the target's place.
  std::string OutputWritten;
  std::string DuplicatesWritten;
};

}  // namespace

platform::Status WriteLastFile(platform::Env& Env, const std::string& MergedFileName,
                               const TLastPassFiles& Files,
                               const std::vector<std::string>& HeaderList, TKeyBuilder& Keys,
                               THandBackPace& HandBack, const platform::TThreadBudget& Threads,
                               TLastPassResult& Result) {
  TLastPass pass(Env, MergedFileName, Files, Threads);
  return pass.Write(HeaderList, Keys, HandBack, Result);
}

platform::Status PlaceMergedFile(platform::Env& Env, const std::string& MergedFileName,
                                 const std::string& OutputFileName, std::string& NotCarried) {
  TReplacement output(Env, OutputFileName, "Output file");
  bool moved = false;
  platform::Status placed = output.Check();
  if (placed.Ok()) {
    KeepMergedWhileOverwriting(MergedFileName, {&output});
    placed = output.Place(MergedFileName, moved);
  }
  if (!placed.Ok() && !output.Overwrites() && RefusedByDevice(placed.Message(), output))
    return platform::Status::Failure(placed.Message() +
                                     RemoveMergedAfterDevice(Env, MergedFileName));
  if (!placed.Ok())
    return platform::Status::Failure("Can't rename\r\n" + MergedFileName + "\r\nto\r\n" +
                                     OutputFileName + "\r\n" + placed.Message() +
                                     "; the sorted records remain in \"" + MergedFileName + "\"");
  platform::StopRemovesFile(MergedFileName);
  if (!moved) {
    const platform::Status removed = DeleteMergedFile(Env, MergedFileName, OutputFileName);
    if (!removed.Ok()) return removed;
  }
  NotCarried = output.NotCarried();
  return {};
}

bool PlacementFlushesMerged(platform::Env& Env, const std::string& MergedFileName,
                            const std::string& OutputFileName) {
  // Only a file that replaces another is flushed: a new output needs no
  // check (nor its probe beside the output) to say no.
  if (Env.Inspect(PlacementName(Env, OutputFileName)).kind != platform::FileKind::kRegular)
    return false;
  TReplacement output(Env, OutputFileName, "Output file");
  return output.Check().Ok() && output.FlushesPlaced(MergedFileName);
}

platform::Status DeleteMergedFile(platform::Env& Env, const std::string& MergedFileName,
                                  const std::string& OutputFileName) {
  // A merged file left behind would stop the next job in this directory.
  const platform::Status removed = Env.RemoveFile(MergedFileName);
  if (!removed.Ok())
    return platform::Status::Failure(removed.Message() + "\r\nThe output file " + OutputFileName +
                                     " is complete; delete " + MergedFileName +
                                     " before the next job");
  return {};
}
