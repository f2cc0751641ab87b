// TWorker: the one way the program runs work on another thread.
//
// It lives in platform/ because both the record files (read-ahead,
// write-behind) and the sort engine (presort, quicksort, merge steps) use
// it, and recordfile/ already depends on platform/ while platform/ depends
// on neither: no new cycle. It is a portable wrapper around std::thread and
// includes no system header.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace platform {

class TWorker {
 public:
  TWorker() = default;
  // Joins a thread still running; an error it carried is dropped (the
  // owner is then unwinding with an error of its own, or never asked).
  ~TWorker();
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  // Runs Work on a thread of its own; false when no thread can be had,
  // and then nothing runs: the caller does the work itself. An exception
  // that leaves Work is kept for Join. One work at a time.
  bool Start(std::function<void()> Work);
  // Runs Work on a thread of its own, or here when no thread can be had.
  void StartOrRun(std::function<void()> Work);
  // Waits for the work and raises the first exception it threw, once.
  void Join();
  // True from a successful Start until Join.
  bool Started() const { return Thread.joinable(); }

  // The threads all workers of the process have started so far: with one
  // processor, a job must start none.
  static std::int64_t ThreadsStarted();

 private:
  std::thread Thread;
  std::exception_ptr Error;
};

}  // namespace platform
