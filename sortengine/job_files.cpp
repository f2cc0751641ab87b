#include "sortengine/job_files.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "cmdline/fatal_error.h"
#include "recordfile/text_file.h"
#include "sortengine/replacement.h"

TJobFiles::TJobFiles(platform::Env& FileSystem, std::string Path)
    : Env(&FileSystem), TempPath(std::move(Path)), Merged(TempPath + kPrefix + kExtension) {}

TJobFiles::~TJobFiles() { Unlock(); }

std::string TJobFiles::RunFileName(std::int64_t Number) const {
  return TempPath + kPrefix + std::to_string(Number) + kExtension;
}

void TJobFiles::CheckFileNames(const TJobFileNames& Names) const {
  const std::string& duplicates = Names.Duplicates;
  if (!duplicates.empty()) {
    // Both would be written at once, or the input replaced by the
    // duplicates alone.
    if (platform::SameFile(*Env, duplicates, Names.Output))
      FatalError("Duplicates file " + duplicates + " is the output file");
    if (platform::SameFile(*Env, duplicates, Names.Input))
      FatalError("Duplicates file " + duplicates + " is the input file");
  }
  // Temporary files are removed and rewritten freely: a user's file under
  // such a name would be destroyed while it is still needed.
  if (IsTempName(Names.Input))
    FatalError("Input file " + Names.Input +
               " has the name of a temporary file; rename or move it first");
  if (IsTempName(Names.Output))
    FatalError("Output file " + Names.Output + " has the name of a temporary file");
  if (!duplicates.empty() && IsTempName(duplicates))
    FatalError("Duplicates file " + duplicates + " has the name of a temporary file");
}

bool TJobFiles::IsTempName(const std::string& Name) const {
  const char separator = platform::PathSeparator();
  const std::string full = Env->FullPath(Name);
  const std::size_t cut = full.rfind(separator);
  const std::string directory = cut == std::string::npos ? "." : full.substr(0, cut + 1);
  const std::string base = cut == std::string::npos ? full : full.substr(cut + 1);

  // Every comparison the file system's way (on Windows "$QUARN0.TMP" is
  // the run file "$Quarn0.tmp").
  const std::string lock = platform::LockFileName();
  if (lock.empty() || !platform::SameName(base, lock)) {
    const std::string prefix = kPrefix;
    const std::string extension = kExtension;
    if (base.size() < prefix.size() + extension.size() ||
        !platform::SameName(base.substr(0, prefix.size()), prefix) ||
        !platform::SameName(base.substr(base.size() - extension.size()), extension))
      return false;
    // "$Quarn.tmp", "$QuarnInput.tmp" or a run number as RunFileName writes it.
    const std::string middle =
        base.substr(prefix.size(), base.size() - prefix.size() - extension.size());
    bool runNumber = !middle.empty() && (middle[0] != '0' || middle.size() == 1);
    for (char c : middle) runNumber = runNumber && c >= '0' && c <= '9';
    if (!middle.empty() && !platform::SameName(middle, "Input") && !runNumber) return false;
  }

  return platform::SameFile(*Env, directory, TempPath.empty() ? "." : TempPath);
}

void TJobFiles::CheckOutputFiles(const TJobFileNames& Names, const TReport& Report) {
  std::vector<TReplacement> targets{TReplacement(*Env, Names.Output, "Output file")};
  if (!Names.Duplicates.empty()) targets.emplace_back(*Env, Names.Duplicates, "Duplicates file");
  struct TInPlace {
    platform::FileInfo Identity;
    std::string Name;
  };
  std::vector<TInPlace> inPlace;
  for (TReplacement& target : targets) {
    const platform::Status checked = target.Check();
    if (!checked.Ok()) FatalError(checked.Message());
    if (target.Overwrites()) inPlace.push_back({Env->Inspect(target.Name()), target.Name()});
  }
  // Two jobs that write the same two files in place take them in the same
  // order, so that neither waits for the other forever.
  std::sort(inPlace.begin(), inPlace.end(), [](const TInPlace& A, const TInPlace& B) {
    return std::tie(A.Identity.volume, A.Identity.index) <
           std::tie(B.Identity.volume, B.Identity.index);
  });
  for (const TInPlace& file : inPlace) {
    std::string error;
    std::unique_ptr<platform::DirectoryLock> lock = Env->LockFile(
        file.Name, [&] { Report("Waiting for another job writing the file " + file.Name + "..."); },
        error);
    if (!lock) FatalError("Cannot lock file \"" + file.Name + "\": " + error);
    InPlaceLocks.push_back(std::move(lock));
  }
}

void TJobFiles::RefuseLeftoverMergedFile() const {
  const platform::FileInfo left = Env->Inspect(Merged);
  if (left.kind == platform::FileKind::kMissing && !left.link) return;
  FatalError("Can't merge temporary files into " + Merged + "\r\n" + kPrefix + kExtension +
             " is left from an earlier job that did not finish and holds its sorted records; "
             "move or delete it, or name another temporary directory with /T");
}

void TJobFiles::Lock(const TReport& Report) {
  if (DirectoryLock) return;
  const std::string shown = Env->FullPath(TempPath.empty() ? "." : TempPath);
  std::string error;
  DirectoryLock = Env->LockDirectory(
      TempPath,
      [&] { Report("Waiting for another job using the temporary directory " + shown + "..."); },
      error);
  if (!DirectoryLock)
    throw TQxIOError("Cannot lock temporary directory \"" + shown + "\": " + error);
}

void TJobFiles::Unlock() {
  // Before the directory goes: another job's files have the same names.
  if (DirectoryLock) platform::StopRemovesNoJobFiles();
  DirectoryLock.reset();
  InPlaceLocks.clear();
}

void TJobFiles::RemoveOnStop() {
  platform::StopRemovesJobFiles(Env->FullPath(TempPath.empty() ? "." : TempPath),
                                TempPath + kPrefix, kExtension);
  platform::StopRemovesFile(Merged);
  if (!InputCopy.empty()) platform::StopRemovesFile(InputCopy);
}

void TJobFiles::CountRun(std::int64_t Number) const {
  // Merge step outputs take the numbers after the last run, fewer than the
  // runs: each step merges at least two files.
  platform::StopRemovesNumberedUpTo(2 * Number);
}

std::string TJobFiles::CopyStreamInput(const std::string& Name, const TReport& Report) {
  // Another job may hold the directory meanwhile: the copy is made under a
  // name of its own and takes the usual name once the directory is this
  // job's.
  const std::string usualName = TempPath + kPrefix + "Input" + kExtension;
  std::string copy;
  std::unique_ptr<platform::File> kept;
  const platform::Status copied =
      CopyFileContents(*Env, Name, usualName, platform::CreateMode::kUniqueSibling, &copy, &kept);
  if (!copied.Ok()) {
    kept.reset();
    if (!copy.empty()) Env->RemoveFile(copy);
    throw TQxIOError(copied.Message());
  }
  Lock(Report);
  // What a job that did not finish left at the usual name goes first: the
  // directory is this job's now. Where the copy has no name, a failure
  // takes it along; otherwise it stays, and the message names it.
  Env->RemoveFile(usualName);
  const platform::Status named = Env->GiveName(*kept, usualName);
  if (!named.Ok()) throw TQxIOError(named.Message());
  InputCopy = usualName;
  return InputCopy;
}

void TJobFiles::RemoveInputCopy() {
  if (!InputCopy.empty()) Env->RemoveFile(InputCopy);
}
