// TQxFileSorter: carries one external sort from the command line to the
// placed output file, and is the single source of its progress lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/sort_parser.h"
#include "recordfile/cache_hand_back.h"
#include "recordfile/text_file.h"
#include "sortengine/callback.h"
#include "sortengine/file_merge.h"
#include "sortengine/job_files.h"
#include "sortengine/run_builder.h"
#include "sortengine/run_store.h"
#include "sortengine/sort_keys.h"

// The job ran out of memory: what() is that of std::bad_alloc, then, on a
// line of its own, Hint.
class TQxOutOfMemory : public std::bad_alloc {
 public:
  explicit TQxOutOfMemory(const std::string& Hint)
      : Text(std::string(std::bad_alloc().what()) + "\r\n" + Hint) {}
  const char* what() const noexcept override { return Text.c_str(); }

 private:
  std::string Text;
};

class TQxFileSorter {
 public:
  static constexpr std::int64_t kBufferSize = TQxTextFile::kRecordBufferSize;

  // Creates the parser and the merge object (run files "$Quarn<n>.tmp");
  // a job's lists come with the job. Creates no file. Every file operation of the job goes
  // through Env, which must outlive the sorter.
  explicit TQxFileSorter(platform::Env& Env = platform::DefaultEnv());
  // Touches no temporary file; releases the temporary directory.
  ~TQxFileSorter();
  TQxFileSorter(const TQxFileSorter&) = delete;
  TQxFileSorter& operator=(const TQxFileSorter&) = delete;

  std::int32_t Hnd = 0;
  TCallBackStrEvent OnCallBackStr;

  // Sends Text to OnCallBackStr when it is set.
  void DoCallBackStr(const std::string& Text);
  // Writes Line and a line end to standard output.
  void WriteToConsole(const char* Line);

  // Runs one sort job for the TAB-joined command line. Returns when the
  // output file is complete; user errors stop the job through FatalError
  // (TFatalError); record-file errors propagate as exceptions, and running
  // out of memory as TQxOutOfMemory. Each call starts a fresh job.
  void Sort(const std::string& CommandLine);

  // Steps of the job that Sort has begun, called by it.

  // Sorts the collected records by key and writes them as run RunCount();
  // then starts the next run (RunCount() + 1, no record, MemoryUsed() 0).
  void WriteRun();
  // Writes the output file from the header lines and the merged file,
  // dropping duplicates under /D (into the duplicates file when named);
  // deletes the merged file. Returns the lines written, header lines
  // included. The output and the duplicates file are each replaced only by
  // a complete result (TReplacement), the duplicates file first. On failure
  // the error names the merged file, which still holds the sorted records.
  std::int64_t ProcessLastFile(const std::string& MergedFileName);
  // The CSV pre-pass: widest value of every auto-width key's field, over
  // the records after the header lines, given to the job's key builder.
  // Leaves the input at its first record again.
  void AnalyzeCsvWidths();

  std::unique_ptr<TQxSortParser> SortParser;
  std::unique_ptr<TQxFileMerge> FileMerge;
  // The current (or last) job's header lines, in input order.
  const std::vector<std::string>& HeaderList() const;
  // The records of the current run with their keys.
  const TRecordKeyList& RecordList() const;
  // Run files written so far in this job; also the number of the next run.
  std::int32_t RunCount() const;
  // Memory charged for the records taken since the last run was written.
  std::int64_t MemoryUsed() const;

  // What a job that ran out of memory is told about its /M.
  static std::string OutOfMemoryHint(const TQxSortParser& Options);

 private:
  // What one job holds, made afresh by each Sort once the options are
  // known.
  struct TJob {
    TJob(platform::Env& Env, const TQxSortParser& Options);

    // The processors the job may use (platform::UsableProcessors), read
    // once: the sort, the merge and the record files ask it before they
    // start a helper, and with one processor it refuses them all.
    const platform::TThreadBudget Threads;
    // Builds the keys from the job's own copy of the parsed ones.
    TKeyBuilder Keys;
    // The bytes the merge steps and the last pass have read go back to the
    // system's cache at this one pace.
    THandBackPace HandBack;
    // Some CSV key has an automatic width: the CSV pass runs.
    bool AnyAutoWidth;
    TJobFiles Files;
    TRunBuilder Runs;
    std::unique_ptr<TQxTextFile> InputFile;
    std::vector<std::string> HeaderList;
    std::int64_t RecordsRead = 0;
    std::int64_t Excluded = 0;
    std::int64_t Blank = 0;
  };

  // The steps of Sort, in order.
  void StartJob(const std::string& CommandLine);
  void OpenInput();
  void ReadRuns();
  void MergeRuns();
  std::int64_t PlaceOutput();  // returns the lines written
  // Whether the merged file itself becomes the output (no header lines,
  // no /D), rather than being rewritten by the last pass.
  bool PlacesMergedFile() const;
  void ReportStatistics(std::int64_t Written);
  void EndJob();

  void ReportRecordsRead(std::int64_t RecordsRead, std::int64_t& LastReported);
  // Drops the record under /B or /X, or adds it to the run.
  void TakeRecord(std::string_view Record);
  // Takes the temporary directory for this job, waiting while another job
  // holds it. Called before the input is read (a stream input: once it is
  // copied).
  void LockTempDirectory();
  // Progress lines of the job's parts, through DoCallBackStr.
  std::function<void(const std::string& Line)> Reporter();

  platform::Env* Env;
  std::unique_ptr<TJob> Job;
};

// Count with the given thousands separator (the user's, read once per job
// through platform::ThousandsSeparator), e.g. 33,554,432.
std::string FormatThousands(std::int64_t Value, const std::string& separator);
