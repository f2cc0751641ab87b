// TJobFiles: the files a sort job keeps in its temporary directory. One
// scheme names them all (run files, the merged file, the copy of a stream
// input, the lock); the directory is held by one job at a time; and names
// that would make the job destroy its own input or output are refused
// before anything is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdline/sort_spec.h"
#include "platform/platform.h"

class TJobFiles {
 public:
  // "$Quarn<n>.tmp", "$Quarn.tmp", "$QuarnInput.tmp".
  static constexpr const char* kPrefix = "$Quarn";
  static constexpr const char* kExtension = ".tmp";

  // A progress line (here: that the job waits for the directory or a file).
  using TReport = std::function<void(const std::string& Line)>;

  // The files of a job whose temporary directory is TempPath (the /T
  // value: empty or ending in a separator). Touches no file. Env must
  // outlive the object.
  TJobFiles(platform::Env& Env, std::string TempPath);
  // Releases the directory and the files written in place; touches no
  // file.
  ~TJobFiles();
  TJobFiles(const TJobFiles&) = delete;
  TJobFiles& operator=(const TJobFiles&) = delete;

  // Run Number (also the outputs of merge steps): the one scheme by which
  // the runs, the merge and a stop request name them.
  std::string RunFileName(std::int64_t Number) const;
  // The merged file: the last merge output, renamed.
  const std::string& MergedFileName() const { return Merged; }

  // Ends the job (FatalError) when the input, output or duplicates file
  // is one of the job's temporary files, or the duplicates file is the
  // output or the input.
  void CheckFileNames(const TJobFileNames& Names) const;
  // True when Name is, or would be, one of the job's temporary files or its
  // lock file.
  bool IsTempName(const std::string& Name) const;
  // Ends the job (FatalError) when the output or the duplicates file could
  // not be written at the end (see TReplacement::Check). One that will be
  // written in place is locked against other jobs from now to the end of
  // the job, waiting (and saying so through Report) while another job
  // holds it.
  void CheckOutputFiles(const TJobFileNames& Names, const TReport& Report);
  // Ends the job (FatalError) when a merged file of an earlier job is in
  // the directory: this job's merge could not take its place.
  void RefuseLeftoverMergedFile() const;

  // Takes the directory for this job, waiting (and saying so through
  // Report) while another job holds it; nothing when it is held already.
  // Raises TQxIOError when it cannot be taken.
  void Lock(const TReport& Report);
  // Lets other jobs have the directory and the files written in place.
  void Unlock();

  // From now on a stop request removes the job's files in the directory,
  // which the job holds (Lock), and no leftover merged file is there
  // (RefuseLeftoverMergedFile): the merged file, the copy of a stream
  // input, and the runs counted so far.
  void RemoveOnStop();
  // Run Number is about to be written: a stop request removes it and the
  // merge steps' outputs that may follow it.
  void CountRun(std::int64_t Number) const;

  // An input that is not a regular file (a pipe or a device) can be read
  // only once: it is copied into the directory, and the name of the copy
  // returned. The directory is taken (Lock) once the copy is complete, as
  // the job writing the stream may hold it until then. Raises TQxIOError
  // on failure.
  std::string CopyStreamInput(const std::string& Name, const TReport& Report);
  // Deletes that copy, if one was made; a leftover is replaced next time.
  void RemoveInputCopy();

 private:
  platform::Env* Env;
  std::string TempPath;
  std::string Merged;
  std::string InputCopy;  // empty while there is none
  std::unique_ptr<platform::DirectoryLock> DirectoryLock;
  std::vector<std::unique_ptr<platform::DirectoryLock>> InPlaceLocks;
};
