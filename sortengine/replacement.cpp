/*
 * Replaces a user's file with a complete new one. Check inspects the target and picks a way to
 * write it: a file beside it renamed over it, a device or FIFO written in place, writing through
 * standard output, or an in-place overwrite when the directory takes no new file. WriteMode,
 * Commit, Place and the flush queries all read the Way and Replacing that Check sets; before Check
 * these hold their defaults, sibling and not replacing. Place renames a complete file on the
 * target's volume and otherwise copies it through CopyAndCommit, whose failure goes to Abort.
 * CopyFileContents is the byte copy both paths rely on.
 */
#include "sortengine/replacement.h"

#include <cctype>
#include <memory>
#include <utility>

namespace {

// The directory part of a full path, separator included; "." for a bare
// name.
std::string DirectoryOf(const std::string& Path) {
  // Scans back for the last separator and keeps it, so "a/b/c.txt" gives "a/b/".
  for (std::size_t at = Path.size(); at > 0; --at)
    if (platform::IsPathSeparator(Path[at - 1])) return Path.substr(0, at);
  return ".";
}

}  // namespace

TReplacement::TReplacement(platform::Env& FileSystem, const std::string& Target, std::string What)
    : Env(&FileSystem), UserName(Target), Role(std::move(What)), TargetName(Target) {}

platform::Status TReplacement::Check() {
  // Recomputed from the user's name on every call, so a second Check follows the link as it stands
  // then.
  TargetName = PlacementName(*Env, UserName);
  const platform::FileInfo target = Env->Inspect(TargetName);
  Replacing = target.kind == platform::FileKind::kRegular;
  if (target.kind == platform::FileKind::kDirectory)
    return platform::Status::Failure(Role + " " + UserName + " is a directory");
  // Standard output is tested before the in-place write test, so its file is written through the
  // stream and not reopened by name.
  if (target.kind == platform::FileKind::kOther) {
    if (Env->IsStandardOutput(TargetName)) {
      Way = TWay::kStandardOutput;
      return {};
    }
    const platform::Status takes = Env->CanWriteInPlace(TargetName);
    if (!takes.Ok())
      return platform::Status::Failure("Cannot create file \"" + UserName +
                                       "\": " + takes.Message());
    Way = TWay::kDevice;
    return {};
  }
  // For a regular or missing target, a file beside it is preferred. A missing target in a
  // directory that refuses new files fails below with this status's message.
  const platform::Status beside = Env->CanCreateBeside(TargetName);
  if (beside.Ok()) {
    Way = TWay::kSibling;
    return {};
  }
  if (target.kind == platform::FileKind::kRegular) {
    // Opened for writing without truncation: the file stays as it is.
    std::string ignored;
    // Opening with kExisting and closing at once only proves the file can be written. Its error is
    // dropped because the sibling failure is the one reported.
    if (std::unique_ptr<platform::File> self =
            Env->Create(TargetName, platform::CreateMode::kExisting, ignored)) {
      self->Close();
      Way = TWay::kOverwrite;
      return {};
    }
  }
  return platform::Status::Failure("Cannot create file \"" + UserName + "\": " + beside.Message());
}

platform::CreateMode TReplacement::WriteMode() const {
  switch (Way) {
    case TWay::kSibling:
      return platform::CreateMode::kUniqueSibling;
    case TWay::kStandardOutput:
      return platform::CreateMode::kStandardOutput;
    case TWay::kDevice:
    // Both fall through to kReplace, writing into the target itself.
    case TWay::kOverwrite:
      break;
  }
  return platform::CreateMode::kReplace;
}

platform::Status TReplacement::Commit(std::unique_ptr<platform::File> Written) {
  // A sibling stays open because Replace works on the open file, which may have no name. Every
  // other file is closed here, and a failed close is reported with its error.
  if (Way != TWay::kSibling && Written->IsOpen() && !Written->Close())
    return platform::Status::Failure("Cannot close file \"" + TargetName +
                                     "\": " + Written->Error());
  switch (Way) {
    case TWay::kDevice:
    case TWay::kStandardOutput:
      return {};
    case TWay::kOverwrite:
      // Only a regular file written in place is flushed; a device or standard output needs nothing
      // more.
      return Env->FlushToDisk(TargetName);
    case TWay::kSibling:
      break;
  }
  std::string notCarried;
  const platform::Status done = Env->Replace(*Written, TargetName, notCarried);
  // Set only when the rename succeeded but left something behind. The role is lowercased, so
  // "Output file" reads "output file".
  if (done.Ok() && !notCarried.empty()) {
    std::string role = Role;
    for (char& c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Missing = notCarried + "; the " + role + " " + UserName + " is complete";
  }
  return done;
}

void TReplacement::Abort(const std::string& Written) {
  // An empty name means the sibling had no name and there is nothing to remove.
  if (Way == TWay::kSibling && !Written.empty()) Env->RemoveFile(Written);
}

platform::Status TReplacement::Place(const std::string& Complete, bool& Moved) {
  Moved = false;
  // The complete file is opened and committed as if just written, so Replace moves it. If the open
  // or the commit fails, the copy path runs and Moved stays false.
  if (Way == TWay::kSibling && OnTargetsVolume(Complete)) {
    std::string error;
    std::unique_ptr<platform::File> complete = Env->OpenRead(Complete, error);
    if (complete && Commit(std::move(complete)).Ok()) {
      Moved = true;
      return {};
    }
  }
  return CopyAndCommit(Complete);
}

platform::Status TReplacement::CopyAndCommit(const std::string& Complete) {
  std::string written;
  std::unique_ptr<platform::File> kept;
  // Kept leaves the copy open for Commit. written gets the created name even when the copy stops
  // partway, so Abort can remove it.
  platform::Status copied =
      CopyFileContents(*Env, Complete, TargetName, WriteMode(), &written, &kept, FlushesWritten());
  if (copied.Ok()) copied = Commit(std::move(kept));
  if (!copied.Ok()) Abort(written);
  return copied;
}

// Decided by the volumes rather than by a failed rename, so that a file on
// another volume is not flushed once for nothing before it is copied.
bool TReplacement::OnTargetsVolume(const std::string& File) {
  const platform::FileInfo file = Env->Inspect(File);
  return file.kind == platform::FileKind::kRegular && OnTargetsVolume(file);
}

bool TReplacement::OnTargetsVolume(const platform::FileInfo& Info) {
  // The target's directory is compared because the sibling is made there. A missing directory
  // gives false.
  const platform::FileInfo directory = Env->Inspect(DirectoryOf(Env->FullPath(TargetName)));
  return directory.kind == platform::FileKind::kDirectory && Info.volume == directory.volume;
}

bool TReplacement::FlushesPlaced(const std::string& Complete) {
  if (Way != TWay::kSibling || !Replacing) return false;
  // Complete's directory is inspected, not Complete itself, since Complete may not exist yet.
  const platform::FileInfo from = Env->Inspect(DirectoryOf(Env->FullPath(Complete)));
  return from.kind == platform::FileKind::kDirectory && OnTargetsVolume(from);
}

std::string PlacementName(platform::Env& Env, const std::string& Target) {
  const platform::FileInfo info = Env.Inspect(Target);
  // Only a link to a regular file is resolved. Any other link or name is returned as given.
  return info.link && info.kind == platform::FileKind::kRegular ? Env.FullPath(Target) : Target;
}

platform::Status CopyFileContents(platform::Env& Env, const std::string& Source,
                                  const std::string& Target, platform::CreateMode How,
                                  std::string* Created, std::unique_ptr<platform::File>* Kept,
                                  bool WriteBackEarly) {
  auto failure = [](const char* what, const std::string& name, const std::string& error) {
    return platform::Status::Failure(std::string(what) + " \"" + name + "\": " + error);
  };
  std::string error;
  std::unique_ptr<platform::File> source = Env.OpenRead(Source, error);
  if (!source) return failure("Cannot open file", Source, error);
  std::unique_ptr<platform::File> target = Env.Create(Target, How, error);
  if (!target) return failure("Cannot create file", Target, error);
  // Set before any byte is copied, so a read or write failure still reports the file made.
  if (Created != nullptr) *Created = target->Name();
  if (WriteBackEarly) target->WriteBackEarly();
  constexpr std::int64_t kStep = 32768;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  for (;;) {
    const std::int64_t got = source->Read(buffer.get(), kStep);
    // A negative count is a read error; zero ends the copy.
    if (got < 0) return failure("Cannot read file", Source, source->Error());
    if (got == 0) break;
    if (!target->Write(buffer.get(), got))
      return failure("Cannot write file", Target, target->Error());
  }
  if (!source->Close()) return failure("Cannot close file", Source, source->Error());
  // The target is handed over still open, so a failure to close it surfaces in the caller's
  // commit.
  if (Kept != nullptr) {
    *Kept = std::move(target);
    return {};
  }
  if (!target->Close()) return failure("Cannot close file", Target, target->Error());
  return {};
}
