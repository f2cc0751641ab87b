// The temporary-file slots of the merge: reading, writing and removing a
// run, and handing what was read back to the system's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/worker.h"
#include "sortengine/file_merge.h"
#include "sortengine/file_sorter.h"
#include "sortengine/replacement.h"
#include "sortengine/run_presort.h"
#include "sortengine/run_sort.h"
#include "sortengine/run_store.h"
#include "sortengine/sort_keys.h"
#include "tests/fault_env.h"
#include "tests/forwarding_file.h"
#include "tests/os_support.h"
#include "tests/sort_model.h"
#include "tests/test_support.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(TempFileSlot, OpenReadWriteAndRemove) {
  TempDir dir;
  TQxFile slot;
  EXPECT_FALSE(slot.Open(dir.File("missing.tmp"), false));
  EXPECT_FALSE(slot.Open(dir.Path().string(), false));  // a directory is no file
  EXPECT_FALSE(slot.ReadNext());
  EXPECT_FALSE(slot.WriteNext("x"));
  EXPECT_FALSE(slot.Close());

  WriteFile(dir.File("empty.tmp"), "");
  ASSERT_TRUE(slot.Open(dir.File("empty.tmp"), false));
  EXPECT_FALSE(slot.ReadNext());
  EXPECT_TRUE(slot.CurrentRecord.empty());
  EXPECT_TRUE(slot.Close());
  EXPECT_TRUE(slot.Remove());
  EXPECT_FALSE(Exists(dir.File("empty.tmp")));

  ASSERT_TRUE(slot.Open(dir.File("out.tmp"), true));
  EXPECT_TRUE(slot.WriteNext("one"));
  EXPECT_TRUE(slot.WriteNext(""));
  EXPECT_TRUE(slot.Close());
  EXPECT_EQ(ReadFile(dir.File("out.tmp")), "one\r\n\r\n");
  EXPECT_FALSE(slot.Open(dir.File("no/such/dir.tmp"), true));
}

namespace {

// A file system that works as usual and keeps, per reader, the byte
// ranges handed back to the system's cache and whether any byte of them
// was read again afterwards. Its disk writes what is handed back at once,
// or, with StillCachedAnswers set, only after that many questions (-1:
// never) per reader.
class ReleaseProbeEnv : public testing_support::FaultEnv {
 public:
  struct Log {
    std::vector<std::pair<std::int64_t, std::int64_t>> Released;
    bool ReadAgain = false;
    int StillCachedAnswers = 0;
  };
  std::vector<std::shared_ptr<Log>> Logs;
  int StillCachedAnswers = 0;

  std::unique_ptr<platform::File> OpenRead(const std::string& name, std::string& error) override {
    auto file = FaultEnv::OpenRead(name, error);
    if (!file) return nullptr;
    Logs.push_back(std::make_shared<Log>());
    Logs.back()->StillCachedAnswers = StillCachedAnswers;
    return std::make_unique<ProbeFile>(std::move(file), Logs.back());
  }

 private:
  class ProbeFile : public testing_support::ForwardingFile {
   public:
    ProbeFile(std::unique_ptr<platform::File> real, std::shared_ptr<Log> log)
        : ForwardingFile(std::move(real)), log_(std::move(log)) {}
    std::int64_t Read(void* buffer, std::int64_t size) override {
      const std::int64_t from = Position();
      const std::int64_t got = ForwardingFile::Read(buffer, size);
      for (const auto& [start, end] : log_->Released)
        if (got > 0 && from < end && start < from + got) log_->ReadAgain = true;
      return got;
    }
    void ReleaseCache(std::int64_t From, std::int64_t To) override {
      log_->Released.emplace_back(From, To);
      ForwardingFile::ReleaseCache(From, To);
    }
    bool Cached(std::int64_t /*At*/) override {
      if (log_->StillCachedAnswers == 0) return false;
      if (log_->StillCachedAnswers > 0) --log_->StillCachedAnswers;
      return true;
    }

   private:
    std::shared_ptr<Log> log_;
  };
};

// A run of random records, over 80 MiB: long enough for several stretches
// to be handed back from either half.
struct LongRun {
  std::vector<std::string> Records;
  std::vector<std::int64_t> Starts;
  std::int64_t Size = 0;
};

LongRun WriteLongRun(const std::string& Name) {
  LongRun run;
  std::mt19937 random(7);
  std::string bytes;
  while (bytes.size() < (std::size_t{80} << 20)) {
    run.Starts.push_back(static_cast<std::int64_t>(bytes.size()));
    run.Records.push_back(std::string(random() % 3000, static_cast<char>('a' + random() % 26)));
    bytes += run.Records.back() + "\r\n";
  }
  WriteFile(Name, bytes);
  run.Size = static_cast<std::int64_t>(bytes.size());
  return run;
}

// Reads the records of Name from From to To (-1: the end) through Env
// with places from Pace, checking each against Run from record First on.
void ReadPart(ReleaseProbeEnv& Env, THandBackPace& Pace, const std::string& Name,
              const LongRun& Run, std::int64_t From, std::int64_t To, std::size_t First,
              std::size_t End) {
  TQxFile slot;
  slot.Env = &Env;
  slot.HandBack = &Pace;
  ASSERT_TRUE(slot.OpenPart(Name, false, From, To));
  std::size_t index = First;
  while (slot.ReadNext()) {
    ASSERT_LT(index, End);
    ASSERT_EQ(slot.CurrentRecord, Run.Records[index]);
    ++index;
  }
  EXPECT_EQ(index, End);
  EXPECT_TRUE(slot.Close());
}

}  // namespace

// A merge input hands the bytes it has consumed back to the system's cache
// as it goes, never a byte it still reads, and a reader of part of a run
// only bytes of its own part; the last stretch it reads it keeps.
TEST(TempFileSlot, ReadersHandBackOnlyWhatTheyHaveConsumed) {
  TempDir dir;
  const std::string name = dir.File("$Quarn0.tmp");
  const LongRun run = WriteLongRun(name);
  const std::size_t middle = run.Records.size() / 2;
  const std::int64_t split = run.Starts[middle];

  struct Part {
    std::int64_t From;
    std::int64_t To;  // -1: the end
    std::size_t FirstRecord;
    std::size_t EndRecord;
  };
  for (const Part part : {Part{0, -1, 0, run.Records.size()}, Part{0, split, 0, middle},
                          Part{split, -1, middle, run.Records.size()}}) {
    SCOPED_TRACE("from " + std::to_string(part.From));
    ReleaseProbeEnv env;
    THandBackPace pace;
    ReadPart(env, pace, name, run, part.From, part.To, part.FirstRecord, part.EndRecord);
    ASSERT_EQ(env.Logs.size(), 1u);
    const ReleaseProbeEnv::Log& log = *env.Logs.front();
    EXPECT_FALSE(log.ReadAgain);
    ASSERT_GE(log.Released.size(), 2u);
    const std::int64_t end = part.To < 0 ? run.Size : part.To;
    for (const auto& [from, to] : log.Released) {
      EXPECT_GE(from, part.From);
      EXPECT_LE(to, end - TQxTextFile::kKeptTail);
      EXPECT_LT(from, to);
    }
    // Closing gave the place back.
    EXPECT_TRUE(pace.TryStart());
    EXPECT_TRUE(pace.TryStart());
  }
}

// A stretch handed back that has not reached the disk holds back the next
// one, and once it has, only the last stretch follows; the readers of a
// job share a few places for stretches on their way.
TEST(TempFileSlot, HandBackWaitsForTheDisk) {
  TempDir dir;
  const std::string name = dir.File("$Quarn0.tmp");
  const LongRun run = WriteLongRun(name);
  const std::size_t all = run.Records.size();
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  {
    SCOPED_TRACE("a disk that never gets there");
    ReleaseProbeEnv env;
    env.StillCachedAnswers = -1;
    THandBackPace pace;
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    const auto& released = env.Logs.front()->Released;
    ASSERT_FALSE(released.empty());
    // The first stretch, then only calls that drop what of it is written.
    for (const auto& range : released) EXPECT_EQ(range, released.front());
    EXPECT_TRUE(pace.TryStart());
    EXPECT_TRUE(pace.TryStart());
  }
  {
    SCOPED_TRACE("a slow disk");
    ReleaseProbeEnv env;
    env.StillCachedAnswers = 20;
    THandBackPace pace;
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    const auto& released = env.Logs.front()->Released;
    auto later = std::find_if(released.begin(), released.end(),
                              [&](const auto& range) { return range != released.front(); });
    ASSERT_NE(later, released.end());
    // Twenty refills of 1 MiB passed: of the bytes read meanwhile, only
    // the last stretch follows.
    EXPECT_GE(later->first, released.front().second + 8 * kMiB);
    EXPECT_LE(later->second - later->first, 12 * kMiB);
  }
  {
    SCOPED_TRACE("no place free");
    ReleaseProbeEnv env;
    THandBackPace pace;
    ASSERT_TRUE(pace.TryStart());
    ASSERT_TRUE(pace.TryStart());
    EXPECT_FALSE(pace.TryStart());
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    EXPECT_TRUE(env.Logs.front()->Released.empty());
    pace.Finished();
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    EXPECT_FALSE(env.Logs.back()->Released.empty());
  }
}
