#include "platform/worker.h"

#include <new>
#include <system_error>
#include <utility>

namespace platform {

namespace {
std::atomic<std::int64_t> threadsStarted{0};
}  // namespace

std::int64_t TWorker::ThreadsStarted() { return threadsStarted.load(); }

TWorker::~TWorker() { WaitQuietly(); }

bool TWorker::Start(std::function<void()> Work) {
  if (Thread.joinable()) Join();
  try {
    Thread = std::thread([this, work = std::move(Work)] {
      // Nothing may leave a thread: std::terminate would end the process
      // without a word. The owner raises it on Join instead.
      try {
        work();
      } catch (...) {
        Error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return false;  // the system has no thread to give
  } catch (const std::bad_alloc&) {
    return false;  // nor the memory for one
  }
  threadsStarted.fetch_add(1);
  return true;
}

void TWorker::StartOrRun(std::function<void()> Work) {
  // Start takes its own copy, so Work is still here when it fails.
  if (!Start(Work)) Work();
}

void TWorker::Join() {
  WaitQuietly();
  if (Error) std::rethrow_exception(std::exchange(Error, nullptr));
}

void TWorker::WaitQuietly() {
  if (Thread.joinable()) Thread.join();
}

}  // namespace platform
