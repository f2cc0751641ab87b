// TWorker: the one way the program runs work on another thread.
//
// It lives in platform/ because both the record files (read-ahead,
// write-behind) and the sort engine (presort, quicksort, merge steps) use
// it, and recordfile/ already depends on platform/ while platform/ depends
// on neither: no new cycle. It is a portable wrapper around std::thread and
// includes no system header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

// TThreadBudget: how many threads a job may keep busy at once, its own
// included: the processors it may use, read once when the job starts
// (UsableProcessors). Every part that would run work on a helper thread
// asks the budget first, and a budget of one refuses them all, so that a
// job confined to one processor starts no thread. Handed down by reference.
class TThreadBudget {
 public:
  explicit constexpr TThreadBudget(int Processors) : Count(Processors < 1 ? 1 : Processors) {}
  // A budget of one: work runs on the caller's thread alone.
  static const TThreadBudget& Single() {
    static constexpr TThreadBudget single(1);
    return single;
  }
  // Threads that may work at once, the caller's own included.
  int Processors() const { return Count; }
  // Whether a helper thread may work beside the caller's.
  bool AllowsHelpers() const { return Count > 1; }

 private:
  int Count;
};

class TWorker {
 public:
  TWorker() = default;
  // Joins a thread still running (WaitQuietly): an error it carried is
  // dropped, as the owner is then unwinding with an error of its own, or
  // never asked.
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
  // Waits for the work and raises nothing: an exception it threw is kept
  // for a later Join. The join of every destructor, which may run while an
  // error unwinds the stack, when a second one would end the process.
  void WaitQuietly();
  // True from a successful Start until Join.
  bool Started() const { return Thread.joinable(); }

  // The threads all workers of the process have started so far: with one
  // processor, a job must start none.
  static std::int64_t ThreadsStarted();

 private:
  std::thread Thread;
  std::exception_ptr Error;
};

// THelper: a helper thread together with everything it shares with its
// owner: the state (Shared), the mutex that guards it, the condition
// variable both sides wait on, and whether the owner asked it to stop or it
// ended on an error. Held inside the helper, that state goes only after the
// thread is joined, in whatever order the owner declares its members; the
// helper is asked to stop and joined quietly when it goes. Serve, the
// thread's work, touches nothing of the owner's but Shared and what it was
// handed.
template <typename TShared>
class THelper {
 public:
  template <typename... TArgs>
  explicit THelper(TArgs&&... Args) : Shared(std::forward<TArgs>(Args)...) {}
  ~THelper() {
    AskToStop();
    Worker.WaitQuietly();
  }
  THelper(const THelper&) = delete;
  THelper& operator=(const THelper&) = delete;

  // Runs Serve(*this) on a thread of its own; false when no thread can be
  // had, and then nothing runs. An exception that leaves Serve marks the
  // helper ended (Ended()), wakes every waiter, and is kept for Join.
  bool Start(std::function<void(THelper&)> Serve) {
    return Worker.Start([this, serve = std::move(Serve)] {
      try {
        serve(*this);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(Mutex);
          HasEnded = true;
        }
        Changed.notify_all();
        throw;
      }
    });
  }
  bool Started() const { return Worker.Started(); }

  // The lock under which Shared, Stopping() and Ended() are read and
  // written.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(Mutex); }
  template <typename TReady>
  void Wait(std::unique_lock<std::mutex>& Held, TReady Ready) {
    Changed.wait(Held, Ready);
  }
  // Wakes every waiter after Shared changed (called without the lock).
  void Notify() { Changed.notify_all(); }

  // Tells the thread to stop and wakes it.
  void AskToStop() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      StopAsked = true;
    }
    Changed.notify_all();
  }
  bool Stopping() const { return StopAsked; }
  bool Ended() const { return HasEnded; }
  // Waits for the thread and raises the error it ended on, once.
  void Join() { Worker.Join(); }

  TShared Shared;

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  bool StopAsked = false;
  bool HasEnded = false;
  TWorker Worker;
};

}  // namespace platform
