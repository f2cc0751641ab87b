#include "sortengine/file_sorter.h"

#include <string>

#include "cmdline/fatal_error.h"
#include "platform/platform.h"
#include "recordfile/read_ahead.h"
#include "sortengine/csv_widths.h"
#include "sortengine/last_pass.h"

namespace {

constexpr std::int64_t kProgressStep = 1000;

// The job's own copy of the parsed keys. Length 0 is an automatic width
// for CSV keys, "to the end" for the last column key, and an error
// anywhere else.
TSortSpecs JobKeys(const TQxSortParser& Options) {
  TSortSpecs specs = Options.SortSpecs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    TSortFieldSpec& spec = specs[i];
    if (spec.Len != 0) continue;
    if (Options.CsvMode) {
      spec.AutoWidth = true;
    } else if (i + 1 == specs.size()) {
      if (spec.Numeric) FatalError("length = 0 only valid for last non-nemeric key specification");
    } else {
      FatalError("length = 0 only valid for last non-numeric key specification");
    }
  }
  return specs;
}

TCsvDialect JobDialect(const TQxSortParser& Options) {
  TCsvDialect dialect;
  dialect.Mode = Options.CsvMode;
  dialect.Separator = static_cast<char>(Options.CsvSeparator);
  dialect.Quote = static_cast<char>(Options.CsvQuote);
  dialect.MaxField = Options.MaxCsvField;
  return dialect;
}

bool HasAutoWidth(const TSortSpecs& Specs) {
  for (const TSortFieldSpec& spec : Specs)
    if (spec.AutoWidth) return true;
  return false;
}

}  // namespace

TQxFileSorter::TJob::TJob(platform::Env& Env, const TQxSortParser& Options)
    : Threads(platform::UsableProcessors()),
      Keys(JobKeys(Options), JobDialect(Options)),
      AnyAutoWidth(HasAutoWidth(Keys.Specs())),
      Files(Env, Options.TempPath),
      Runs(Env, Files, Keys, Options.MemoryLimit, Options.RecordLength,
           Options.SortSpecs.empty() && !Options.CsvMode, Threads),
      InputFile(std::make_unique<TQxTextFile>(Env)) {}

TQxFileSorter::TQxFileSorter(platform::Env& FileSystem)
    : SortParser(std::make_unique<TQxSortParser>(FileSystem)),
      FileMerge(std::make_unique<TQxFileMerge>(FileSystem)),
      Env(&FileSystem) {}

TQxFileSorter::~TQxFileSorter() = default;

void TQxFileSorter::DoCallBackStr(const std::string& Text) {
  if (OnCallBackStr) OnCallBackStr(Text.c_str());
}

void TQxFileSorter::WriteToConsole(const char* Line) {
  std::string text = Line;
  text += platform::ConsoleLineEnd();
  platform::WriteStdout(text.data(), text.size());
  // Passed on at once, so that progress (and a wait for another job) shows
  // also in a pipe or a log file.
  platform::FlushStdout();
}

const std::vector<std::string>& TQxFileSorter::HeaderList() const {
  static const std::vector<std::string> none;
  return Job ? Job->HeaderList : none;
}

const TRecordKeyList& TQxFileSorter::RecordList() const {
  static const TRecordKeyList none;
  return Job ? Job->Runs.RecordList() : none;
}

std::int32_t TQxFileSorter::RunCount() const { return Job ? Job->Runs.RunCount() : 0; }

std::int64_t TQxFileSorter::MemoryUsed() const { return Job ? Job->Runs.MemoryUsed() : 0; }

std::function<void(const std::string& Line)> TQxFileSorter::Reporter() {
  return [this](const std::string& Line) { DoCallBackStr(Line); };
}

void TQxFileSorter::ReportRecordsRead(std::int64_t RecordsRead, std::int64_t& LastReported) {
  LastReported = RecordsRead;
  DoCallBackStr(std::to_string(RecordsRead) + " record(s) read.");
}

void TQxFileSorter::TakeRecord(std::string_view Record) {
  const TQxSortParser& options = *SortParser;
  if (options.IgnoreBlank) {
    if (Job->Keys.IsBlank(Record)) {
      ++Job->Blank;
      return;
    }
  } else if (options.ExcludeColumn >= 1) {
    const auto column = static_cast<std::size_t>(options.ExcludeColumn);
    if (Record.size() >= column &&
        static_cast<unsigned char>(Record[column - 1]) == options.ExcludeChar) {
      ++Job->Excluded;
      return;
    }
  }
  Job->Runs.Add(Record);
}

void TQxFileSorter::Sort(const std::string& CommandLine) {
  try {
    StartJob(CommandLine);
    OpenInput();
    ReadRuns();
    MergeRuns();
    const std::int64_t written = PlaceOutput();
    ReportStatistics(written);
    EndJob();
  } catch (const std::bad_alloc&) {
    // Should even the hint find no memory, the plain error goes on.
    throw TQxOutOfMemory(OutOfMemoryHint(*SortParser));
  }
}

std::string TQxFileSorter::OutOfMemoryHint(const TQxSortParser& Options) {
  // The job's memory is what /M gives it (/M=n KB: n * 512 bytes a run):
  // the likely cause and, unless it is at its least already, the cure.
  if (Options.MemoryGiven < 0)
    return "The memory of the default /M=" +
           std::to_string(TQxSortParser::kDefaultMemoryLimit / 512) +
           " is larger than the memory available; give a smaller /M";
  const std::string given = "/M=" + std::to_string(Options.MemoryGiven);
  if (Options.MemoryLimit <= TQxSortParser::kMinMemoryLimit)
    return "The memory of " + given +
           ", the least a job takes, is larger than the memory available; make more memory "
           "available to the job";
  return "The memory of " + given + " is larger than the memory available; give a smaller /M";
}

void TQxFileSorter::StartJob(const std::string& CommandLine) {
  // The last job's memory and temporary directory go first.
  Job.reset();
  SortParser->Parse(CommandLine);
  const TQxSortParser& options = *SortParser;
  Job = std::make_unique<TJob>(*Env, options);

  FileMerge->NameRunsWith(
      [&files = Job->Files](std::int64_t Number) { return files.RunFileName(Number); });
  FileMerge->HandBackAt(Job->HandBack);
  if (options.Quiet) {
    OnCallBackStr = nullptr;
    FileMerge->OnCallBackStr = nullptr;
  } else {
    FileMerge->OnCallBackStr = OnCallBackStr;
  }
  FileMerge->SetRecLen(options.RecordLength);
  FileMerge->SetThreads(Job->Threads);
}

void TQxFileSorter::OpenInput() {
  const TQxSortParser& options = *SortParser;
  // A pipe or device is read once, into a temporary copy, because the CSV
  // pass reads the input twice and the record file needs to know where the
  // input ends.
  const platform::FileKind inputKind = Env->Inspect(options.InputFileName).kind;
  if (inputKind == platform::FileKind::kMissing || inputKind == platform::FileKind::kDirectory) {
    // A name the system refuses for its length is no missing file.
    const std::string tooLong = Env->NameLengthError(options.InputFileName);
    if (!tooLong.empty()) FatalError("File " + options.InputFileName + ": " + tooLong);
    FatalError("File " + options.InputFileName + " not found");
  }
  TJobFiles& files = Job->Files;
  files.CheckFileNames(options.FileNames());
  files.CheckOutputFiles(options.FileNames(), Reporter());
  // A stream is read before the temporary directory is taken: the job
  // writing it may hold that directory until it has written everything.
  const std::string inputName = inputKind == platform::FileKind::kOther
                                    ? files.CopyStreamInput(options.InputFileName, Reporter())
                                    : options.InputFileName;
  // Taken before reading, so that what stands in the way shows now rather
  // than after the whole input is sorted.
  LockTempDirectory();
  files.RefuseLeftoverMergedFile();
  files.RemoveOnStop();
  Job->InputFile->Prepare(inputName, options.RecordLength, kBufferSize);
  Job->InputFile->OpenRead();
  if (Job->AnyAutoWidth) AnalyzeCsvWidths();
}

void TQxFileSorter::AnalyzeCsvWidths() {
  const TQxSortParser& options = *SortParser;
  // Progress lines only for a listener; the first and last line go through
  // DoCallBackStr, which is silent without one.
  Job->Keys.SetAutoWidths(MeasureCsvWidths(*Job->InputFile, Job->Keys, options.HeaderLines,
                                           options.IgnoreBlank, Job->Threads,
                                           OnCallBackStr ? Reporter() : nullptr));
}

void TQxFileSorter::ReadRuns() {
  const TQxSortParser& options = *SortParser;
  TJob& job = *Job;
  TRunBuilder& runs = job.Runs;
  TQxTextFile& input = *job.InputFile;
  DoCallBackStr("Maximum memory used: " +
                FormatThousands(options.MemoryLimit, platform::ThousandsSeparator()) + " bytes");
  DoCallBackStr("Reading...");

  // Header lines are kept apart: not filtered, keyed or charged.
  for (std::int64_t i = 0; i < options.HeaderLines; ++i) {
    if (input.EndOfFile()) break;
    job.HeaderList.emplace_back(input.ReadRecordView());
  }
  std::int64_t& recordsRead = job.RecordsRead;
  recordsRead = static_cast<std::int64_t>(job.HeaderList.size());

  std::int64_t lastReported = 0;
  bool noRunYet = true;
  const bool reporting = static_cast<bool>(OnCallBackStr);
  // CSV keys make taking a record cost more than reading it: the input is
  // then read and split on a thread of its own while this one keys, sorts
  // and writes the runs. So it is once the parts of a run are no longer
  // sorted on the helper (keys that repeat), which leaves the second core
  // idle. (While parts are sorted the second core is busy with them, and
  // the copy through the reading thread measured slower.)
  auto startReadAhead = [&]() -> std::unique_ptr<TReadAhead> {
    if (!Job->Threads.AllowsHelpers() || (!options.CsvMode && runs.SortsParts())) return nullptr;
    return TReadAhead::Start(input);
  };
  std::unique_ptr<TReadAhead> ahead = startReadAhead();
  std::string_view record;
  while (TReadAhead::Next(ahead.get(), input, record)) {
    ++recordsRead;
    if (reporting && recordsRead % kProgressStep == 0) ReportRecordsRead(recordsRead, lastReported);
    TakeRecord(record);
    if (runs.Charge(record)) {
      if (reporting && recordsRead != lastReported) ReportRecordsRead(recordsRead, lastReported);
      WriteRun();
      noRunYet = false;
      if (!ahead) ahead = startReadAhead();
    }
  }

  ahead.reset();
  // Closed before anything is deleted or moved, so the output may name the
  // input itself.
  input.Close();
  job.InputFile.reset();
  job.Files.RemoveInputCopy();
  if (reporting && recordsRead != lastReported) ReportRecordsRead(recordsRead, lastReported);
  // Every job writes at least one run, an empty one when no record was taken.
  if (!runs.RecordList().Empty() || noRunYet) WriteRun();
  runs.Release();
}

void TQxFileSorter::WriteRun() {
  LockTempDirectory();
  DoCallBackStr("Sorting/Writing to file " + std::to_string(RunCount()) + "...");
  Job->Files.CountRun(RunCount());
  Job->Runs.WriteRun();
}

void TQxFileSorter::MergeRuns() {
  const TQxSortParser& options = *SortParser;
  const std::string& merged = Job->Files.MergedFileName();
  FileMerge->WriteBackFinal(PlacesMergedFile() &&
                            PlacementFlushesMerged(*Env, merged, options.OutputFileName));
  DoCallBackStr("Begin " + std::to_string(options.MergeWays) + "-way merging files 0-" +
                std::to_string(RunCount() - 1) + "...");
  if (!FileMerge->Merge(merged, options.MergeWays, 0, RunCount() - 1, Job->Keys))
    FatalError("Can't merge temporary files into " + merged + "\r\n" + FileMerge->LastError());
}

// The output is never deleted first: it is replaced in one step by a
// complete file, so that a failure leaves it as it was (and an output that
// is also the input keeps the user's data).
std::int64_t TQxFileSorter::PlaceOutput() {
  const TQxSortParser& options = *SortParser;
  const std::string& merged = Job->Files.MergedFileName();
  if (!PlacesMergedFile()) return ProcessLastFile(merged);
  std::string notCarried;
  const platform::Status placed = PlaceMergedFile(*Env, merged, options.OutputFileName, notCarried);
  if (!placed.Ok()) FatalError(placed.Message());
  // The data are complete; what the replaced file carried and the new one
  // lacks (it is never more open) is the user's to know.
  if (!notCarried.empty()) FatalError(notCarried);
  return Job->RecordsRead - Job->Excluded - Job->Blank;
}

bool TQxFileSorter::PlacesMergedFile() const {
  return !SortParser->IgnoreDuplicates && SortParser->HeaderLines == 0;
}

std::int64_t TQxFileSorter::ProcessLastFile(const std::string& MergedFileName) {
  const TQxSortParser& options = *SortParser;
  DoCallBackStr("Processing last file...");
  const TLastPassFiles files{options.OutputFileName, options.DuplicatesFileName,
                             options.IgnoreDuplicates, options.RecordLength};
  TLastPassResult result;
  const platform::Status written = WriteLastFile(*Env, MergedFileName, files, Job->HeaderList,
                                                 Job->Keys, Job->HandBack, Job->Threads, result);
  // A failure to write ends as the record files' errors do; the others,
  // with the output complete or untouched, as the job's own.
  if (!written.Ok()) throw TQxIOError(written.Message());
  if (options.IgnoreDuplicates)
    DoCallBackStr(std::to_string(result.Duplicates) + " duplicate record(s) ignored.");
  const platform::Status removed = DeleteMergedFile(*Env, MergedFileName, options.OutputFileName);
  if (!removed.Ok()) FatalError(removed.Message());
  if (!result.NotCarried.empty()) FatalError(result.NotCarried);
  return result.Written;
}

void TQxFileSorter::ReportStatistics(std::int64_t Written) {
  if (!OnCallBackStr) return;
  if (SortParser->IgnoreBlank)
    DoCallBackStr(std::to_string(Job->Blank) + " empty record(s) discarded.");
  DoCallBackStr(std::to_string(Written) + " record(s) written.");
}

void TQxFileSorter::EndJob() { Job->Files.Unlock(); }

void TQxFileSorter::LockTempDirectory() { Job->Files.Lock(Reporter()); }

std::string FormatThousands(std::int64_t Value, const std::string& separator) {
  std::string digits = std::to_string(Value < 0 ? -Value : Value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return Value < 0 ? "-" + out : out;
}
