#include "recordfile/read_ahead.h"

#include <cstring>

TReadAhead::TReadAhead(TQxTextFile& File) : File(&File) {
  for (std::size_t i = 0; i < kBatches; ++i) {
    Pool.push_back(std::make_unique<Batch>());
    // Room for the bytes that fill a batch and the record that ends it.
    Pool.back()->Bytes.reset(
        new char[kBatchBytes + static_cast<std::size_t>(File.GetBufferSize())]);
    Pool.back()->Lengths.reserve(kBatchRecords);
    Free.push_back(Pool.back().get());
  }
}

std::unique_ptr<TReadAhead> TReadAhead::Start(TQxTextFile& File) {
  auto ahead = std::make_unique<TReadAhead>(File);
  if (!ahead->Thread.Start([a = ahead.get()] { a->Read(); })) return nullptr;
  return ahead;
}

TReadAhead::~TReadAhead() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = true;
  }
  Changed.notify_all();
  // Thread joins as it goes.
}

void TReadAhead::Read() {
  try {
    ReadBatches();
  } catch (...) {
    // A read error travels in its batch; this is one around it (no memory
    // for the queue), carried to Next by the worker.
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Ended = true;
    }
    Changed.notify_all();
    throw;
  }
}

void TReadAhead::ReadBatches() {
  for (;;) {
    Batch* batch;
    {
      std::unique_lock<std::mutex> lock(Mutex);
      Changed.wait(lock, [this] { return Stopping || !Free.empty(); });
      if (Stopping) return;
      batch = Free.front();
      Free.pop_front();
    }
    batch->Used = 0;
    batch->Lengths.clear();
    batch->Error = nullptr;
    batch->Last = false;
    try {
      while (!File->EndOfFile() && batch->Used < kBatchBytes &&
             batch->Lengths.size() < kBatchRecords) {
        const std::string_view record = File->ReadRecordView();
        if (!record.empty())
          std::memcpy(batch->Bytes.get() + batch->Used, record.data(), record.size());
        batch->Used += record.size();
        batch->Lengths.push_back(static_cast<std::uint32_t>(record.size()));
      }
      batch->Last = File->EndOfFile();
    } catch (...) {
      batch->Error = std::current_exception();
      batch->Last = true;
    }
    const bool last = batch->Last;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Full.push_back(batch);
    }
    Changed.notify_all();
    if (last) break;
  }
  // The thread ends with its owner, like every helper of the program.
  std::unique_lock<std::mutex> lock(Mutex);
  Changed.wait(lock, [this] { return Stopping; });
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
        std::lock_guard<std::mutex> lock(Mutex);
        Free.push_back(Current);
      }
      Changed.notify_all();
      Current = nullptr;
    }
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return !Full.empty() || Ended; });
    if (Full.empty()) {
      lock.unlock();
      Thread.Join();
      return false;  // asked again after the error was raised
    }
    Current = Full.front();
    Full.pop_front();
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
