// A platform::File that passes every call to another one, so that a
// stand-in file overrides only the calls it changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace testing_support {

class ForwardingFile : public platform::File {
 public:
  explicit ForwardingFile(std::unique_ptr<platform::File> real) : real_(std::move(real)) {}

  std::int64_t Read(void* buffer, std::int64_t size) override { return real_->Read(buffer, size); }
  bool Write(const void* buffer, std::int64_t size) override { return real_->Write(buffer, size); }
  bool Seek(std::int64_t position) override { return real_->Seek(position); }
  std::int64_t Position() override { return real_->Position(); }
  std::int64_t Size() override { return real_->Size(); }
  bool Close() override { return real_->Close(); }
  bool IsOpen() const override { return real_->IsOpen(); }
  const std::string& Name() const override { return real_->Name(); }
  const std::string& Error() const override { return real_->Error(); }
  void ReleaseCache(std::int64_t From, std::int64_t To) override { real_->ReleaseCache(From, To); }
  bool Cached(std::int64_t At) override { return real_->Cached(At); }
  void WriteBackEarly() override { real_->WriteBackEarly(); }

  // The file every call goes to.
  platform::File& Real() { return *real_; }
  const platform::File& Real() const { return *real_; }

 private:
  std::unique_ptr<platform::File> real_;
};

}  // namespace testing_support
