#include "recordfile/write_behind.h"

std::unique_ptr<TWriteBehind> TWriteBehind::Start(platform::File& File, std::mutex* SharedLock) {
  auto writer = std::make_unique<TWriteBehind>(File, SharedLock);
  if (!writer->Thread.Start([w = writer.get()] { w->Serve(); })) return nullptr;
  return writer;
}

TWriteBehind::~TWriteBehind() {
  {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return !Busy || Ended; });
    Stopping = true;
  }
  Changed.notify_all();
  // Thread joins as it goes.
}

void TWriteBehind::Write(const char* Data, std::int64_t Size) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Pending = Data;
    PendingSize = Size;
    Busy = true;
  }
  Changed.notify_all();
}

bool TWriteBehind::Wait() {
  {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return !Busy || Ended; });
    if (!Ended) return !Failed;
  }
  Thread.Join();
  return false;
}

void TWriteBehind::Serve() {
  try {
    ServeWrites();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Ended = true;
    }
    Changed.notify_all();
    throw;
  }
}

void TWriteBehind::ServeWrites() {
  std::unique_lock<std::mutex> lock(Mutex);
  for (;;) {
    Changed.wait(lock, [this] { return Busy || Stopping; });
    if (!Busy) return;
    const char* data = Pending;
    const std::int64_t size = PendingSize;
    // Once a write has failed the file is broken: later bytes are dropped,
    // as a writer on its own would never have issued them.
    const bool skip = Failed;
    lock.unlock();
    bool written = skip;
    if (!skip) {
      std::unique_lock<std::mutex> shared;
      if (SharedLock != nullptr) shared = std::unique_lock<std::mutex>(*SharedLock);
      written = File->Write(data, size);
    }
    lock.lock();
    if (!written) Failed = true;
    Busy = false;
    Changed.notify_all();
  }
}
