// TQxFileSorter: carries one external sort from the command line to the
// placed output file, and is the single source of its progress lines.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cmdline/sort_parser.h"
#include "recordfile/text_file.h"
#include "sortengine/callback.h"
#include "sortengine/file_merge.h"
#include "sortengine/replacement.h"
#include "sortengine/run_presort.h"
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

  // Creates the parser, the merge object (run files "$Quarn<n>.tmp") and
  // the lists. Creates no file. Every file operation of the job goes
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
  // output file is complete; user errors end the process through
  // FatalError; record-file errors propagate as exceptions, and running
  // out of memory as TQxOutOfMemory.
  void Sort(const std::string& CommandLine);

  // Sorts the collected records by key and writes them as run RunCount;
  // then starts the next run (RunCount + 1, lists empty, MemoryUsed 0).
  void WriteRun();
  // Writes the output file from the header lines and the merged file,
  // dropping duplicates under /D (into the duplicates file when named);
  // deletes the merged file. Returns the lines written, header lines
  // included. The output and the duplicates file are each replaced only by
  // a complete result (TReplacement), the duplicates file first. On failure
  // the error names the merged file, which still holds the sorted records.
  std::int64_t ProcessLastFile(const std::string& MergedFileName);
  // The CSV pre-pass: widest value of every auto-width key's field, over
  // the records after the header lines. Leaves the input at its first
  // record again.
  void AnalyzeCsvWidths();

  std::unique_ptr<TQxSortParser> SortParser;
  std::unique_ptr<TQxFileMerge> FileMerge;
  std::vector<std::string> HeaderList;
  TRecordKeyList RecordList;  // the records of the current run with their keys
  std::int32_t RunCount = 0;
  std::int64_t MemoryUsed = 0;

 private:
  // The steps of Sort, in order.
  void StartJob(const std::string& CommandLine);
  void OpenInput();
  void ReadRuns();
  void MergeRuns();
  std::int64_t PlaceOutput();  // returns the lines written
  void ReportStatistics(std::int64_t Written);
  void EndJob();

  void CheckKeyLengths();
  // Gives the records read since the last part to the presort helper.
  void HandPart();
  // Sorts the current run. True when it is left in sorted parts (PartStarts)
  // to be written merged; false when it is sorted whole.
  bool SortRun();
  // Sorts the run whole, from the order it was read in, after its parts
  // showed equal keys; later runs are sorted whole from the start.
  void SortRunWhole();
  void ReportRecordsRead(std::int64_t RecordsRead, std::int64_t& LastReported);
  void TakeRecord(std::string_view Record);
  // Refuses, before anything is read, file names that would make the job
  // destroy its own input or output (see the definition).
  void CheckFileNames();
  // True when Name is, or would be, one of the job's temporary files or its
  // lock file.
  bool IsTempName(const std::string& Name);
  // Takes the temporary directory for this job, waiting while another job
  // holds it. Called before the input is read (a stream input: once it is
  // copied).
  void LockTempDirectory();
  // An input that is not a regular file (a pipe or a device) can be read
  // only once: it is copied into a temporary file, whose name is returned.
  // Takes the temporary directory once the copy is complete.
  std::string CopyStreamInput(const std::string& Name);
  // Refuses, before anything is read, an output or duplicates file that
  // could not be written at the end (see TReplacement::Check).
  void CheckOutputFiles();
  // Stops the job (FatalError) when a merged file of an earlier job is in
  // the temporary directory: this job's merge could not take its place.
  void RefuseLeftoverMergedFile();
  // Moves the merged file to the output (no header lines, no /D).
  void PlaceMergedFile(const std::string& MergedFileName);
  // Deletes the merged file once the output is complete; a failure ends the
  // job, since the file would stop the next one.
  void DeleteMergedFile(const std::string& MergedFileName);

  platform::Env* Env;
  std::unique_ptr<platform::DirectoryLock> TempLock;
  std::string InputCopyName;
  std::string MergedFileName;
  // Builds the keys of the job; made once the options are known.
  std::unique_ptr<TKeyBuilder> Keys;
  // Some CSV key has an automatic width: the CSV pass runs.
  bool AnyAutoWidth = false;
  std::int64_t RecordsRead = 0;

  std::unique_ptr<TQxTextFile> InputFile;
  // Writes one run after another with the same buffers.
  std::unique_ptr<TQxTextFile> RunFile;
  std::string KeyScratch;

  // The parts of a run sorted on a helper while the run is read (null when
  // each run is sorted whole: one core, an index that might have to grow,
  // or equal keys seen in a run).
  std::unique_ptr<TRunPresort> Presort;
  std::vector<std::size_t> PartStarts;  // the first entry of each part
  std::size_t PartEnd = 0;              // entries handed out so far
  std::int64_t PartBytes = 0;           // memory charged between two parts
  std::int64_t NextPartAt = 0;          // MemoryUsed at which a part is due
  // Every record is its own key, so records with equal keys are equal.
  bool RecordsAreKeys = false;
  std::int64_t Excluded = 0;
  std::int64_t Blank = 0;
};

// The threads the machine offers for sorting (at least 1).
int SortThreads();

// Count with the given thousands separator (the user's, read once per job
// through platform::ThousandsSeparator), e.g. 33,554,432.
std::string FormatThousands(std::int64_t Value, const std::string& separator);
