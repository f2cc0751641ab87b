#include "sortengine/run_presort.h"

#include "sortengine/run_sort.h"

std::unique_ptr<TRunPresort> TRunPresort::Start() {
  auto presort = std::make_unique<TRunPresort>();
  if (!presort->Helper.Start([p = presort.get()] { p->Serve(); })) return nullptr;
  return presort;
}

TRunPresort::~TRunPresort() {
  {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return (Parts.empty() && !Busy) || Ended; });
    Stopping = true;
  }
  Changed.notify_all();
  // Helper joins as it goes; an error of its own not asked for by Wait is
  // dropped, as the owner is then leaving on an error of its own.
}

void TRunPresort::Hand(TRunEntry* Entries, std::size_t Begin, std::size_t End) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Parts.emplace_back(Entries + Begin, Entries + End);
  }
  Changed.notify_all();
}

void TRunPresort::Wait() {
  {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return (Parts.empty() && !Busy) || Ended; });
    if (!Ended) return;
  }
  Helper.Join();
}

void TRunPresort::Serve() {
  try {
    ServeParts();
  } catch (...) {
    // Waiters learn that no more parts will be sorted; the worker carries
    // the error to Wait.
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Ended = true;
    }
    Changed.notify_all();
    throw;
  }
}

void TRunPresort::ServeParts() {
  std::unique_lock<std::mutex> lock(Mutex);
  for (;;) {
    Changed.wait(lock, [this] { return !Parts.empty() || Stopping; });
    if (Parts.empty()) return;
    const auto [first, last] = Parts.front();
    Parts.pop_front();
    Busy = true;
    lock.unlock();
    SortPart(first, static_cast<std::size_t>(last - first), 1);
    lock.lock();
    Busy = false;
    Changed.notify_all();
  }
}
