#include "recordfile/read_ahead.h"

#include <cstring>

TReadAhead::TReadAhead(TQxTextFile& File) : Helper(&File) {
  TShared& shared = Helper.Shared;
  for (std::size_t i = 0; i < kBatches; ++i) {
    shared.Pool.push_back(std::make_unique<Batch>());
    // Room for the bytes that fill a batch and the record that ends it.
    shared.Pool.back()->Bytes.reset(
        new char[kBatchBytes + static_cast<std::size_t>(File.GetBufferSize())]);
    shared.Pool.back()->Lengths.reserve(kBatchRecords);
    shared.Free.push_back(shared.Pool.back().get());
  }
}

std::unique_ptr<TReadAhead> TReadAhead::Start(TQxTextFile& File) {
  auto ahead = std::make_unique<TReadAhead>(File);
  // A read error travels in its batch; an error around one (no memory for
  // the queue) ends the helper and reaches Next through Join.
  if (!ahead->Helper.Start(&TReadAhead::ReadBatches)) return nullptr;
  return ahead;
}

// Records not taken are dropped; the helper stops as it goes.
TReadAhead::~TReadAhead() = default;

void TReadAhead::ReadBatches(THelper& Helper) {
  TShared& shared = Helper.Shared;
  for (;;) {
    Batch* batch;
    {
      std::unique_lock<std::mutex> lock = Helper.Lock();
      Helper.Wait(lock, [&] { return Helper.Stopping() || !shared.Free.empty(); });
      if (Helper.Stopping()) return;
      batch = shared.Free.front();
      shared.Free.pop_front();
    }
    batch->Used = 0;
    batch->Lengths.clear();
    batch->Error = nullptr;
    batch->Last = false;
    try {
      while (!shared.File->EndOfFile() && batch->Used < kBatchBytes &&
             batch->Lengths.size() < kBatchRecords) {
        const std::string_view record = shared.File->ReadRecordView();
        if (!record.empty())
          std::memcpy(batch->Bytes.get() + batch->Used, record.data(), record.size());
        batch->Used += record.size();
        batch->Lengths.push_back(static_cast<std::uint32_t>(record.size()));
      }
      batch->Last = shared.File->EndOfFile();
    } catch (...) {
      batch->Error = std::current_exception();
      batch->Last = true;
    }
    const bool last = batch->Last;
    {
      std::unique_lock<std::mutex> lock = Helper.Lock();
      shared.Full.push_back(batch);
    }
    Helper.Notify();
    if (last) break;
  }
  // The thread ends with its owner, like every helper of the program.
  std::unique_lock<std::mutex> lock = Helper.Lock();
  Helper.Wait(lock, [&] { return Helper.Stopping(); });
}

bool TReadAhead::Next(std::string_view& Record) {
  for (;;) {
    if (Current != nullptr) {
      if (Index < Current->Lengths.size()) {
        const std::uint32_t length = Current->Lengths[Index++];
        Record = std::string_view(Current->Bytes.get() + Offset, length);
        Offset += length;
        return true;
      }
      if (Current->Error) std::rethrow_exception(Current->Error);
      if (Current->Last) return false;
      {
        std::unique_lock<std::mutex> lock = Helper.Lock();
        Helper.Shared.Free.push_back(Current);
      }
      Helper.Notify();
      Current = nullptr;
    }
    std::unique_lock<std::mutex> lock = Helper.Lock();
    Helper.Wait(lock, [this] { return !Helper.Shared.Full.empty() || Helper.Ended(); });
    if (Helper.Shared.Full.empty()) {
      lock.unlock();
      Helper.Join();
      return false;  // asked again after the error was raised
    }
    Current = Helper.Shared.Full.front();
    Helper.Shared.Full.pop_front();
    Index = 0;
    Offset = 0;
  }
}

bool TReadAhead::Next(TReadAhead* Ahead, TQxTextFile& File, std::string_view& Record) {
  if (Ahead != nullptr) return Ahead->Next(Record);
  if (File.EndOfFile()) return false;
  Record = File.ReadRecordView();
  return true;
}
