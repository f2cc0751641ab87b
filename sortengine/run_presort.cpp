#include "sortengine/run_presort.h"

#include "sortengine/run_sort.h"

std::unique_ptr<TRunPresort> TRunPresort::Start() {
  auto presort = std::make_unique<TRunPresort>();
  if (!presort->Helper.Start(&TRunPresort::Serve)) return nullptr;
  return presort;
}

TRunPresort::~TRunPresort() {
  std::unique_lock<std::mutex> lock = Helper.Lock();
  Helper.Wait(lock, [this] {
    return (Helper.Shared.Parts.empty() && !Helper.Shared.Busy) || Helper.Ended();
  });
  // The helper stops as it goes; an error of its own not asked for by Wait
  // is dropped, as the owner is then leaving on an error of its own.
}

void TRunPresort::Hand(TRunEntry* Entries, std::size_t Begin, std::size_t End) {
  {
    std::unique_lock<std::mutex> lock = Helper.Lock();
    Helper.Shared.Parts.emplace_back(Entries + Begin, Entries + End);
  }
  Helper.Notify();
}

void TRunPresort::Wait() {
  {
    std::unique_lock<std::mutex> lock = Helper.Lock();
    Helper.Wait(lock, [this] {
      return (Helper.Shared.Parts.empty() && !Helper.Shared.Busy) || Helper.Ended();
    });
    if (!Helper.Ended()) return;
  }
  Helper.Join();
}

void TRunPresort::Serve(THelper& Helper) {
  TShared& shared = Helper.Shared;
  std::unique_lock<std::mutex> lock = Helper.Lock();
  for (;;) {
    Helper.Wait(lock, [&] { return !shared.Parts.empty() || Helper.Stopping(); });
    if (shared.Parts.empty()) return;
    const auto [first, last] = shared.Parts.front();
    shared.Parts.pop_front();
    shared.Busy = true;
    lock.unlock();
    // The helper is the one thread the presort has.
    SortPart(first, static_cast<std::size_t>(last - first), platform::TThreadBudget::Single());
    lock.lock();
    shared.Busy = false;
    Helper.Notify();
  }
}
