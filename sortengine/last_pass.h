// The last pass of a sort job: puts the merged file in place as the
// output, either as it is or rewritten with the header lines in front and,
// under /D, without records whose key equals the one before (those go to
// the duplicates file when one is named). A user's file is only ever
// replaced by a complete one (TReplacement).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/worker.h"
#include "recordfile/cache_hand_back.h"
#include "sortengine/sort_keys.h"

// Every failure of the last pass comes back as a failed Status whose
// message is the user's; the job decides how it ends.

// What the last pass writes.
struct TLastPassFiles {
  std::string OutputFileName;
  std::string DuplicatesFileName;  // empty: duplicates are only dropped
  bool DropDuplicates = false;     // /D
  std::int64_t RecordLength = 0;   // 0: text records
};

// What it wrote.
struct TLastPassResult {
  std::int64_t Written = 0;     // lines, header lines included
  std::int64_t Duplicates = 0;  // records dropped under /D
  // What the files placed could not take over from the files they
  // replaced (TReplacement::NotCarried), one line each; empty when nothing.
  std::string NotCarried;
};

// Writes the output file from HeaderList and the records of
// MergedFileName, dropping duplicates under /D into the duplicates file
// when it is named. The merged file's bytes are handed back to the
// system's cache at HandBack's pace. The output and the duplicates file
// are each replaced only by a complete result, the duplicates file first.
// The merged file is left as it is; a failure's message names it, since it
// still holds the sorted records; when a device, FIFO or pipe refused the
// records (nothing written in place), it is removed instead and the
// message says so. The files are written behind, on helpers, where Threads
// allows them.
platform::Status WriteLastFile(platform::Env& Env, const std::string& MergedFileName,
                               const TLastPassFiles& Files,
                               const std::vector<std::string>& HeaderList, TKeyBuilder& Keys,
                               THandBackPace& HandBack, const platform::TThreadBudget& Threads,
                               TLastPassResult& Result);

// Moves the merged file to the output as it is (no header lines, no /D):
// renamed, or copied and then deleted. A failure leaves the merged file in
// place, unless a device, FIFO or pipe refused the records: then it is
// removed, and the message says so. NotCarried as in TLastPassResult.
platform::Status PlaceMergedFile(platform::Env& Env, const std::string& MergedFileName,
                                 const std::string& OutputFileName, std::string& NotCarried);

// Whether PlaceMergedFile will force the merged file, still to be written,
// to the disk itself: it is to be renamed over an existing output. Its
// writer may then have it written to the disk as it goes.
bool PlacementFlushesMerged(platform::Env& Env, const std::string& MergedFileName,
                            const std::string& OutputFileName);

// Deletes the merged file once the output is complete; a failure must end
// the job, since the file would stop the next one.
platform::Status DeleteMergedFile(platform::Env& Env, const std::string& MergedFileName,
                                  const std::string& OutputFileName);
