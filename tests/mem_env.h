// A file system in memory for the tests: files are names and bytes,
// directories are names, and the answers are those of the real one on
// Linux (platform_mem_env_test holds it to them): Size and Position after
// writes, a file without a name until GiveName or Replace names it, a
// failed rename that leaves both files as they were, the system's error
// texts. Nothing goes to a disk, so a job that makes many files runs at
// the speed of memory. Safe to use from several threads (merge steps run
// side by side): one mutex guards the names, the bytes and the locks.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

class MemEnv : public platform::Env {
 public:
  // Holds the root directory and TempDirectory(); relative names start in
  // the root.
  MemEnv() {
    entries_[Root()] = Entry{nullptr, next_++};
    MakeDirectory(TempDirectory());
  }

  // The directory `path` and any parents it lacks.
  void MakeDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = Key(path);
    for (std::size_t at = 1; at <= key.size(); ++at) {
      if (at < key.size() && !platform::IsPathSeparator(key[at])) continue;
      const std::string part = key.substr(0, at);
      if (entries_.find(part) == entries_.end()) entries_[part] = Entry{nullptr, next_++};
    }
  }
  // Makes `name` a file holding `bytes`, replacing a file there.
  void PutFile(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[Key(name)] = Entry{std::make_shared<Bytes>(pool_, bytes), next_++};
  }
  // The bytes of the file `name`; empty when there is none.
  std::string FileContents(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(Key(name));
    return found != entries_.end() && found->second.bytes ? found->second.bytes->Text()
                                                          : std::string();
  }
  // Whether `name` is a file holding `bytes`.
  bool FileHolds(const std::string& name, const std::string& bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(Key(name));
    return found != entries_.end() && found->second.bytes && found->second.bytes->Holds(bytes);
  }
  // The names in `directory`, without the directory.
  std::vector<std::string> List(const std::string& directory) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string prefix = Key(directory);
    if (prefix != Root()) prefix += platform::PathSeparator();
    std::vector<std::string> names;
    for (const auto& [key, entry] : entries_) {
      if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = key.substr(prefix.size());
      bool nested = false;
      for (char c : rest) nested = nested || platform::IsPathSeparator(c);
      if (!nested) names.push_back(rest);
    }
    return names;
  }
  // What files made with CreateMode::kStandardOutput wrote.
  std::string StandardOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return standardOutput_->Text();
  }

  std::unique_ptr<platform::File> OpenRead(const std::string& name, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(name);
    if (entry == nullptr || !entry->bytes) {
      error = std::strerror(entry == nullptr ? ENOENT : EISDIR);
      return nullptr;
    }
    return std::make_unique<MemFile>(*this, entry->bytes, name, MemFile::kRead);
  }

  std::unique_ptr<platform::File> Create(const std::string& name, platform::CreateMode mode,
                                         std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = Find(name);
    int failure = 0;
    std::shared_ptr<Bytes> bytes;
    switch (mode) {
      case platform::CreateMode::kReplace:
        if (entry != nullptr && !entry->bytes) {
          failure = EISDIR;
        } else if (entry != nullptr) {
          entry->bytes->Clear();  // the same file, which its readers see emptied
          bytes = entry->bytes;
        } else if ((failure = ParentError(name)) == 0) {
          bytes = Add(name);
        }
        break;
      case platform::CreateMode::kFresh:
        if (entry != nullptr && !entry->bytes) {
          error = std::string("cannot remove the file left at this name: ") + std::strerror(EISDIR);
          return nullptr;
        }
        if ((failure = ParentError(name)) == 0) {
          entries_.erase(Key(name));
          bytes = Add(name);
        }
        break;
      case platform::CreateMode::kUniqueSibling:
        // No name until Replace or GiveName gives it one.
        if ((failure = ParentError(name)) == 0) {
          auto file =
              std::make_unique<MemFile>(*this, std::make_shared<Bytes>(pool_), "", MemFile::kWrite);
          file->index_ = next_++;
          return file;
        }
        break;
      case platform::CreateMode::kExisting:
        if (entry == nullptr || !entry->bytes)
          failure = entry == nullptr ? ENOENT : EISDIR;
        else
          bytes = entry->bytes;
        break;
      case platform::CreateMode::kStandardOutput: {
        auto file = std::make_unique<MemFile>(*this, standardOutput_, name, MemFile::kWrite);
        file->position_ = standardOutput_->Size();
        return file;
      }
    }
    if (failure != 0) {
      error = std::strerror(failure);
      return nullptr;
    }
    return std::make_unique<MemFile>(*this, bytes, name, MemFile::kWrite);
  }

  platform::Status RemoveFile(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(name);
    if (entry == nullptr || !entry->bytes)
      return Failure("Cannot delete file " + Quoted(name), entry == nullptr ? ENOENT : EISDIR);
    entries_.erase(Key(name));  // open handles keep the bytes
    return {};
  }

  platform::Status RenameNoReplace(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Rename(from, to, false);
  }

  platform::Status RenameReplacing(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Rename(from, to, true);
  }

  platform::Status CanCreateBeside(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int failure = ParentError(name);
    return failure == 0 ? platform::Status() : platform::Status::Failure(std::strerror(failure));
  }

  // Only regular files and directories live here: what is written in place
  // is a regular file, which takes data.
  platform::Status CanWriteInPlace(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(name);
    if (entry == nullptr || !entry->bytes)
      return platform::Status::Failure(std::strerror(entry == nullptr ? ENOENT : EISDIR));
    return {};
  }

  platform::Status Replace(platform::File& file, const std::string& target,
                           std::string& notCarried) override {
    notCarried.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    auto* own = dynamic_cast<MemFile*>(&file);
    const std::string shown = file.Name().empty() ? target : file.Name();
    const std::string what = "Cannot rename file " + Quoted(shown) + " to " + Quoted(target);
    if (own == nullptr || !own->open_) return Failure(what, EBADF);
    const Entry* there = Find(target);
    if (there != nullptr && !there->bytes) return Failure(what, EISDIR);
    return NameAndClose(*own, target, true);
  }

  platform::Status GiveName(platform::File& file, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* own = dynamic_cast<MemFile*>(&file);
    if (own == nullptr || !own->open_) return Failure("Cannot create file " + Quoted(name), EBADF);
    return NameAndClose(*own, name, false);
  }

  // Memory is as lasting as it gets: only the file must be there.
  platform::Status FlushToDisk(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Find(name) == nullptr)
      return Failure("Cannot write file " + Quoted(name) + " to the disk", ENOENT);
    return {};
  }

  platform::FileInfo Inspect(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::FileInfo info;
    const Entry* entry = Find(name);
    if (entry == nullptr) return info;
    info.kind = entry->bytes ? platform::FileKind::kRegular : platform::FileKind::kDirectory;
    info.volume = 1;
    info.index = entry->index;
    info.identified = true;
    return info;
  }

  bool DirectoryExists(const std::string& path) override {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(path);
    return entry != nullptr && !entry->bytes;
  }

  std::string TempDirectory() override { return Root() + "tmp" + platform::PathSeparator(); }

  std::string NameLengthError(const std::string& /*name*/) override { return ""; }

  bool IsStandardOutput(const std::string& /*name*/) override { return false; }

  // No links here: the plain form of the name.
  std::string FullPath(const std::string& name) override { return Key(name); }

  std::unique_ptr<platform::DirectoryLock> LockDirectory(const std::string& path,
                                                         const std::function<void()>& beforeWaiting,
                                                         std::string& error) override {
    return Lock(path.empty() ? Root() : path, beforeWaiting, error);
  }

  std::unique_ptr<platform::DirectoryLock> LockFile(const std::string& name,
                                                    const std::function<void()>& beforeWaiting,
                                                    std::string& error) override {
    return Lock(name, beforeWaiting, error);
  }

 private:
  // The bytes of a file in blocks, which a growing file adds without moving
  // the ones it has.
  static constexpr std::int64_t kBlock = 64 * 1024;

  // Blocks that files gave back, kept for the next ones: a table of jobs
  // then reuses its memory rather than have the system map it afresh.
  class BlockPool {
   public:
    std::unique_ptr<char[]> Take() {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.empty()) return std::unique_ptr<char[]>(new char[kBlock]);
      std::unique_ptr<char[]> block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
    void Give(std::vector<std::unique_ptr<char[]>>& blocks) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& block : blocks) free_.push_back(std::move(block));
      blocks.clear();
    }

   private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
  };

  class Bytes {
   public:
    explicit Bytes(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
    Bytes(std::shared_ptr<BlockPool> pool, const std::string& text) : pool_(std::move(pool)) {
      WriteAt(0, text.data(), static_cast<std::int64_t>(text.size()));
    }
    ~Bytes() { pool_->Give(blocks_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    std::int64_t Size() const { return size_; }
    void Clear() {
      pool_->Give(blocks_);
      size_ = 0;
    }
    bool Holds(const std::string& text) const {
      if (static_cast<std::int64_t>(text.size()) != size_) return false;
      for (std::int64_t at = 0; at < size_; at += kBlock)
        if (std::memcmp(Block(at), text.data() + at,
                        static_cast<std::size_t>(std::min(kBlock, size_ - at))) != 0)
          return false;
      return true;
    }
    // Copies up to `count` bytes from `at` to `out`; returns how many.
    std::int64_t ReadAt(std::int64_t at, char* out, std::int64_t count) const {
      count = std::max<std::int64_t>(0, std::min(count, size_ - at));
      for (std::int64_t done = 0; done < count;) {
        const std::int64_t offset = (at + done) % kBlock;
        const std::int64_t part = std::min(count - done, kBlock - offset);
        std::memcpy(out + done, Block(at + done) + offset, static_cast<std::size_t>(part));
        done += part;
      }
      return count;
    }
    void WriteAt(std::int64_t at, const char* in, std::int64_t count) {
      while (static_cast<std::int64_t>(blocks_.size()) * kBlock < at + count)
        blocks_.push_back(pool_->Take());
      // Bytes skipped by a seek past the end read as zeros.
      for (std::int64_t gap = size_; gap < at;) {
        const std::int64_t offset = gap % kBlock;
        const std::int64_t part = std::min(at - gap, kBlock - offset);
        std::memset(Block(gap) + offset, 0, static_cast<std::size_t>(part));
        gap += part;
      }
      for (std::int64_t done = 0; done < count;) {
        const std::int64_t offset = (at + done) % kBlock;
        const std::int64_t part = std::min(count - done, kBlock - offset);
        std::memcpy(Block(at + done) + offset, in + done, static_cast<std::size_t>(part));
        done += part;
      }
      size_ = std::max(size_, at + count);
    }
    std::string Text() const {
      std::string text(static_cast<std::size_t>(size_), '\0');
      ReadAt(0, text.data(), size_);
      return text;
    }

   private:
    char* Block(std::int64_t at) const {
      return blocks_[static_cast<std::size_t>(at / kBlock)].get();
    }

    std::shared_ptr<BlockPool> pool_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::int64_t size_ = 0;
  };

  // A file's bytes (shared by its name and its open handles) and identity;
  // a directory has no bytes.
  struct Entry {
    std::shared_ptr<Bytes> bytes;
    std::uint64_t index = 0;
  };

  class MemFile final : public platform::File {
   public:
    enum Access { kRead, kWrite };
    MemFile(MemEnv& env, std::shared_ptr<Bytes> bytes, std::string name, Access access)
        : env_(env), bytes_(std::move(bytes)), name_(std::move(name)), access_(access) {}

    std::int64_t Read(void* buffer, std::int64_t size) override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_ || access_ != kRead) {
        Fail(EBADF);
        return -1;
      }
      const std::int64_t count = bytes_->ReadAt(position_, static_cast<char*>(buffer), size);
      position_ += count;
      return count;
    }
    bool Write(const void* buffer, std::int64_t size) override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_ || access_ != kWrite) return Fail(EBADF);
      if (size <= 0) return true;
      bytes_->WriteAt(position_, static_cast<const char*>(buffer), size);
      position_ += size;
      return true;
    }
    bool Seek(std::int64_t position) override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_) return Fail(EBADF);
      if (position < 0) return Fail(EINVAL);
      position_ = position;
      return true;
    }
    std::int64_t Position() override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_) {
        Fail(EBADF);
        return -1;
      }
      return position_;
    }
    std::int64_t Size() override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_) {
        Fail(EBADF);
        return -1;
      }
      return bytes_->Size();
    }
    bool Close() override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (!open_) return Fail(EBADF);
      open_ = false;
      return true;
    }
    bool IsOpen() const override {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      return open_;
    }
    // Memory has no disk behind it to wait for.
    bool Cached(std::int64_t /*At*/) override { return false; }
    const std::string& Name() const override { return name_; }
    const std::string& Error() const override { return error_; }

   private:
    friend class MemEnv;
    bool Fail(int error) {
      error_ = std::strerror(error);
      return false;
    }

    MemEnv& env_;
    std::shared_ptr<Bytes> bytes_;
    const std::string name_;
    const Access access_;
    bool open_ = true;
    std::int64_t position_ = 0;
    std::uint64_t index_ = 0;  // of a file without a name
    std::string error_;
  };

  class MemLock final : public platform::DirectoryLock {
   public:
    MemLock(MemEnv& env, std::uint64_t index) : env_(env), index_(index) {}
    ~MemLock() override {
      {
        std::lock_guard<std::mutex> lock(env_.mutex_);
        env_.locked_.erase(index_);
      }
      env_.released_.notify_all();
    }

   private:
    MemEnv& env_;
    std::uint64_t index_;
  };

  static std::string Root() { return std::string(1, platform::PathSeparator()); }
  static std::string Quoted(const std::string& name) { return "\"" + name + "\""; }
  static platform::Status Failure(const std::string& what, int error) {
    return platform::Status::Failure(what + ": " + std::strerror(error));
  }

  // The absolute form of `name` with "." and ".." worked out and the
  // separators made one.
  static std::string Key(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    auto take = [&] {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    };
    for (char c : name) {
      if (platform::IsPathSeparator(c))
        take();
      else
        part += c;
    }
    take();
    std::string key;
    for (const std::string& p : parts) key += platform::PathSeparator() + p;
    return key.empty() ? Root() : key;
  }
  static std::string ParentKey(const std::string& name) {
    const std::string key = Key(name);
    const std::size_t cut = key.find_last_of(platform::PathSeparator());
    return cut == 0 ? Root() : key.substr(0, cut);
  }

  // The callers hold mutex_.
  Entry* Find(const std::string& name) {
    if (name.empty()) return nullptr;
    const auto found = entries_.find(Key(name));
    return found == entries_.end() ? nullptr : &found->second;
  }
  // Why no file can be made at `name` (errno), or 0.
  int ParentError(const std::string& name) {
    if (name.empty()) return ENOENT;
    const auto parent = entries_.find(ParentKey(name));
    if (parent == entries_.end()) return ENOENT;
    return parent->second.bytes ? ENOTDIR : 0;
  }
  std::shared_ptr<Bytes> Add(const std::string& name) {
    Entry& entry = entries_[Key(name)];
    entry = Entry{std::make_shared<Bytes>(pool_), next_++};
    return entry.bytes;
  }
  platform::Status Rename(const std::string& from, const std::string& to, bool replacing) {
    const std::string what = "Cannot rename file " + Quoted(from) + " to " + Quoted(to);
    const Entry* source = Find(from);
    if (source == nullptr) return Failure(what, ENOENT);
    if (!source->bytes) return Failure(what, EOPNOTSUPP);  // no job renames a directory
    const Entry* there = Find(to);
    if (there != nullptr && (!replacing || !there->bytes))
      return Failure(what, !replacing ? EEXIST : EISDIR);
    if (const int failure = ParentError(to)) return Failure(what, failure);
    if (Key(from) == Key(to)) return {};
    const Entry moved = *source;
    entries_.erase(Key(from));
    entries_[Key(to)] = moved;
    return {};
  }
  // Gives the open file `file` the name `name` (over a file there when
  // `replacing`) and closes it: one without a name takes it, a named one is
  // renamed.
  platform::Status NameAndClose(MemFile& file, const std::string& name, bool replacing) {
    if (file.Name().empty()) {
      const int failure = !replacing && Find(name) != nullptr ? EEXIST : ParentError(name);
      if (failure != 0) return Failure("Cannot create file " + Quoted(name), failure);
      entries_[Key(name)] = Entry{file.bytes_, file.index_};
    } else {
      const platform::Status renamed = Rename(file.Name(), name, replacing);
      if (!renamed.Ok()) return renamed;
    }
    file.open_ = false;
    return {};
  }
  std::unique_ptr<platform::DirectoryLock> Lock(const std::string& name,
                                                const std::function<void()>& beforeWaiting,
                                                std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Entry* entry = Find(name);
    if (entry == nullptr) {
      error = std::strerror(ENOENT);
      return nullptr;
    }
    const std::uint64_t index = entry->index;
    if (locked_.count(index) != 0) {
      if (beforeWaiting) {
        lock.unlock();
        beforeWaiting();
        lock.lock();
      }
      released_.wait(lock, [&] { return locked_.count(index) == 0; });
    }
    locked_.insert(index);
    return std::make_unique<MemLock>(*this, index);
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Entry> entries_;
  std::set<std::uint64_t> locked_;
  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();
  std::shared_ptr<Bytes> standardOutput_ = std::make_shared<Bytes>(pool_);
  std::uint64_t next_ = 1;
};

}  // namespace testing_support
