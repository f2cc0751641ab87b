// A file system that fails on request: it passes every call to the real
// one and counts them, and makes the N-th call of one kind fail with a
// chosen system text, as a full disk or a broken device would. Safe to use
// from several threads (merge steps run side by side); then which call is
// the N-th depends on their timing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tests/forwarding_file.h"

namespace testing_support {

enum class FaultOp { kOpen, kCreate, kRead, kWrite, kClose, kRename, kRemove, kFlush, kCount };

inline const char* FaultOpName(FaultOp op) {
  static const char* const kNames[] = {"open",  "create", "read",   "write",
                                       "close", "rename", "remove", "flush"};
  return kNames[static_cast<int>(op)];
}

class FaultEnv : public platform::Env {
 public:
  explicit FaultEnv(platform::Env& real = platform::DefaultEnv()) : real_(real) {}

  // Fails the N-th call (1-based) of `op` with `error`. For kRead, N is a
  // byte count instead: the read that would take the bytes read (over all
  // files) past N fails.
  void FailAt(FaultOp op, std::int64_t n, std::string error) {
    failOp_ = op;
    failAt_ = n;
    error_ = std::move(error);
  }
  // Calls made so far (for kRead: bytes read).
  std::int64_t Count(FaultOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<int>(op)];
  }
  bool Fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }
  // The names given to Create or OpenRead of the files that were asked to
  // go to the disk as they are written (File::WriteBackEarly).
  std::set<std::string> WrittenBackEarly() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writtenBackEarly_;
  }

  std::unique_ptr<platform::File> OpenRead(const std::string& name, std::string& error) override {
    if (Hit(FaultOp::kOpen)) {
      error = error_;
      return nullptr;
    }
    return Wrap(real_.OpenRead(name, error), name);
  }
  std::unique_ptr<platform::File> Create(const std::string& name, platform::CreateMode mode,
                                         std::string& error) override {
    if (Hit(FaultOp::kCreate)) {
      error = error_;
      return nullptr;
    }
    return Wrap(real_.Create(name, mode, error), name);
  }
  platform::Status RemoveFile(const std::string& name) override {
    if (Hit(FaultOp::kRemove))
      return platform::Status::Failure("Cannot delete file \"" + name + "\": " + error_);
    return real_.RemoveFile(name);
  }
  platform::Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (Hit(FaultOp::kRename)) return RenameFailure(from, to);
    return real_.RenameNoReplace(from, to);
  }
  platform::Status RenameReplacing(const std::string& from, const std::string& to) override {
    if (Hit(FaultOp::kRename)) return RenameFailure(from, to);
    return real_.RenameReplacing(from, to);
  }
  bool DirectoryExists(const std::string& path) override { return real_.DirectoryExists(path); }
  std::string TempDirectory() override { return real_.TempDirectory(); }
  std::string NameLengthError(const std::string& name) override {
    return real_.NameLengthError(name);
  }
  bool IsStandardOutput(const std::string& name) override { return real_.IsStandardOutput(name); }
  platform::Status CanCreateBeside(const std::string& name) override {
    return real_.CanCreateBeside(name);
  }
  platform::Status CanWriteInPlace(const std::string& name) override {
    return real_.CanWriteInPlace(name);
  }
  // A flush (when `target` exists) and a rename, as the real placement
  // makes them.
  platform::Status Replace(platform::File& file, const std::string& target,
                           std::string& notCarried) override {
    if (real_.Inspect(target).kind != platform::FileKind::kMissing && Hit(FaultOp::kFlush))
      return platform::Status::Failure("Cannot write file \"" + target +
                                       "\" to the disk: " + error_);
    if (Hit(FaultOp::kRename)) return RenameFailure(file.Name(), target);
    return real_.Replace(Unwrapped(file), target, notCarried);
  }
  platform::Status GiveName(platform::File& file, const std::string& name) override {
    if (Hit(FaultOp::kRename)) return RenameFailure(file.Name(), name);
    return real_.GiveName(Unwrapped(file), name);
  }
  platform::Status FlushToDisk(const std::string& name) override {
    if (Hit(FaultOp::kFlush))
      return platform::Status::Failure("Cannot write file \"" + name + "\" to the disk: " + error_);
    return real_.FlushToDisk(name);
  }
  platform::FileInfo Inspect(const std::string& name) override { return real_.Inspect(name); }
  std::string FullPath(const std::string& name) override { return real_.FullPath(name); }
  std::unique_ptr<platform::DirectoryLock> LockDirectory(const std::string& path,
                                                         const std::function<void()>& beforeWaiting,
                                                         std::string& error) override {
    return real_.LockDirectory(path, beforeWaiting, error);
  }
  std::unique_ptr<platform::DirectoryLock> LockFile(const std::string& name,
                                                    const std::function<void()>& beforeWaiting,
                                                    std::string& error) override {
    return real_.LockFile(name, beforeWaiting, error);
  }

 private:
  class FaultFile : public ForwardingFile {
   public:
    FaultFile(FaultEnv& env, std::unique_ptr<platform::File> real, std::string given)
        : ForwardingFile(std::move(real)), env_(env), given_(std::move(given)) {}
    std::int64_t Read(void* buffer, std::int64_t size) override {
      {
        std::lock_guard<std::mutex> lock(env_.mutex_);
        const std::int64_t bytes = env_.counts_[static_cast<int>(FaultOp::kRead)];
        if (env_.failOp_ == FaultOp::kRead && !env_.fired_ && bytes + size > env_.failAt_) {
          env_.fired_ = true;
          error_ = env_.error_;
          return -1;
        }
      }
      const std::int64_t got = ForwardingFile::Read(buffer, size);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(env_.mutex_);
        env_.counts_[static_cast<int>(FaultOp::kRead)] += got;
      }
      return got;
    }
    bool Write(const void* buffer, std::int64_t size) override {
      if (env_.Hit(FaultOp::kWrite)) return Fail();
      return ForwardingFile::Write(buffer, size);
    }
    bool Close() override {
      if (!IsOpen()) return ForwardingFile::Close();
      if (env_.Hit(FaultOp::kClose)) {
        ForwardingFile::Close();  // closed all the same, as the system does
        return Fail();
      }
      return ForwardingFile::Close();
    }
    const std::string& Error() const override {
      return error_.empty() ? ForwardingFile::Error() : error_;
    }
    void WriteBackEarly() override {
      {
        std::lock_guard<std::mutex> lock(env_.mutex_);
        env_.writtenBackEarly_.insert(given_);
      }
      ForwardingFile::WriteBackEarly();
    }

   private:
    bool Fail() {
      error_ = env_.error_;
      return false;
    }
    FaultEnv& env_;
    std::string given_;  // the name given to Create or OpenRead
    std::string error_;
  };

  bool Hit(FaultOp op) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t n = ++counts_[static_cast<int>(op)];
    if (op != failOp_ || fired_ || n != failAt_) return false;
    fired_ = true;
    return true;
  }
  // The real system's file behind one of ours, which its Env takes.
  static platform::File& Unwrapped(platform::File& file) {
    auto* ours = dynamic_cast<FaultFile*>(&file);
    return ours != nullptr ? ours->Real() : file;
  }
  std::unique_ptr<platform::File> Wrap(std::unique_ptr<platform::File> file,
                                       const std::string& given) {
    if (!file) return nullptr;
    return std::make_unique<FaultFile>(*this, std::move(file), given);
  }
  platform::Status RenameFailure(const std::string& from, const std::string& to) const {
    return platform::Status::Failure("Cannot rename file \"" + from + "\" to \"" + to +
                                     "\": " + error_);
  }

  platform::Env& real_;
  mutable std::mutex mutex_;
  std::array<std::int64_t, static_cast<int>(FaultOp::kCount)> counts_{};
  FaultOp failOp_ = FaultOp::kCount;
  std::int64_t failAt_ = 0;
  std::string error_;
  bool fired_ = false;
  std::set<std::string> writtenBackEarly_;
};

}  // namespace testing_support
