// TReplacement: the one rule by which a job replaces a user's file, the
// output or the duplicates file. The file is only ever replaced by a
// complete one, so that a failure or a crash at any moment leaves it as it
// was (or, once the new file has taken its place, complete):
//  - a device or FIFO is written into in place, never replaced; the file
//    that standard output writes into is written through standard output,
//    so that an append stays an append;
//  - otherwise the new contents are written to a file of the job's own
//    beside it (without a name where the system allows), which is forced
//    to the disk when it replaces a file, takes what the replaced file
//    carries (or what a new file there gets), and is then renamed over it
//    in one step;
//  - in a directory that takes no new file but where the file itself may
//    be written (a read-only directory), the file is written in place from
//    a complete copy of the records that the caller keeps until the write
//    is done.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

// Byte copy of Source into Target, created as How says, 32,768 bytes a
// step. Succeeds when every byte arrived and both files closed cleanly;
// Created receives the name of the file made (for a unique sibling, its own
// name, empty for one without a name), also when the copy failed after
// creating it. With Kept, the target is not closed after a complete copy
// but handed over through it, so that a unique sibling can take its name.
// WriteBackEarly: the target will be forced to the disk once complete
// (platform::File::WriteBackEarly).
platform::Status CopyFileContents(platform::Env& Env, const std::string& Source,
                                  const std::string& Target,
                                  platform::CreateMode How = platform::CreateMode::kReplace,
                                  std::string* Created = nullptr,
                                  std::unique_ptr<platform::File>* Kept = nullptr,
                                  bool WriteBackEarly = false);

// Where a user's file is placed: a link to a regular file is followed, so
// that the file it leads to is replaced and the link stays.
std::string PlacementName(platform::Env& Env, const std::string& Target);

class TReplacement {
 public:
  // Target is the name the user gave; Role names it in messages ("Output
  // file", "Duplicates file"). A link to a regular file is followed, so
  // that the file it leads to is replaced and the link stays. Env must
  // outlive the object.
  TReplacement(platform::Env& Env, const std::string& Target, std::string Role);

  // Decides how the file will be written and whether it can be: failure
  // (with the message to end the job with) for a directory, a missing
  // directory, or a directory that takes no file while the file itself
  // cannot be written. Touches nothing of the user's. Called before the
  // job reads its input, and again when the output is written.
  platform::Status Check();

  // The name written in place, or beside which the new file is made.
  const std::string& Name() const { return TargetName; }
  // How the writer creates its file: kReplace in place (kStandardOutput
  // through standard output), else kUniqueSibling (File::Name() tells the
  // name made).
  platform::CreateMode WriteMode() const;
  bool InPlace() const { return Way != TWay::kSibling; }
  // A regular file written in place: until the write is done, the complete
  // copy of the records is the only one.
  bool Overwrites() const { return Way == TWay::kOverwrite; }
  // A device, FIFO or pipe (standard output too): what it refused is lost
  // to it, and nothing of the user's is changed by a failure.
  bool IntoDevice() const { return Way == TWay::kDevice || Way == TWay::kStandardOutput; }
  // Whether the file written for the target is forced to the disk before
  // it counts as placed: it replaces a file, or is written into one in
  // place. Its writer may then have it written to the disk as it goes.
  bool FlushesWritten() const {
    return Way == TWay::kOverwrite || (Way == TWay::kSibling && Replacing);
  }
  // Whether Place(Complete), for a file still to be written, would rename
  // it over the target, which forces it to the disk first: the target is a
  // file, and Complete's directory lies on its volume.
  bool FlushesPlaced(const std::string& Complete);

  // Puts Written, a complete file made with WriteMode() and still open
  // (TQxTextFile::Finish), in place and closes it: beside the target it
  // takes its place (platform::Env::Replace); a file written in place is
  // closed, and flushed when it is a regular file. On failure the target is
  // as it was (unless written in place), and a file beside it that has a
  // name is left for Abort. What could not be carried over to a file that
  // took the target's place shows in NotCarried().
  platform::Status Commit(std::unique_ptr<platform::File> Written);
  // Removes what a failed write left beside the target under the name
  // Written; nothing in place.
  void Abort(const std::string& Written);
  // After Commit or Place: what the new file could not take over from the
  // target (its ACL, an extended attribute) and why, ending with the
  // target being complete; empty when it took everything.
  const std::string& NotCarried() const { return Missing; }

  // Puts Complete, a closed file of the job's own, in place of the target:
  // renamed when it lies on the target's volume, else copied. Moved tells
  // whether Complete is gone (renamed); after a copy it still exists and is
  // the caller's to delete. On failure the target is as it was (unless
  // written in place) and Complete still holds every byte.
  platform::Status Place(const std::string& Complete, bool& Moved);

 private:
  enum class TWay {
    kSibling,         // a new file beside the target, renamed over it
    kDevice,          // a device or FIFO, written into
    kStandardOutput,  // the file or pipe of standard output, written through it
    kOverwrite,       // a regular file in a directory that takes no new file
  };

  // Copies Complete into the file that WriteMode() makes, then commits it.
  platform::Status CopyAndCommit(const std::string& Complete);
  bool OnTargetsVolume(const std::string& File);
  // Whether Info, of a file or directory, is on the volume of the
  // target's directory.
  bool OnTargetsVolume(const platform::FileInfo& Info);

  platform::Env* Env;
  std::string Missing;
  std::string UserName;
  std::string Role;
  std::string TargetName;
  TWay Way = TWay::kSibling;
  // The target was a regular file at Check.
  bool Replacing = false;
};
