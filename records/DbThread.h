#pragma once
// A thread of its own for one database connection: QtSql connections may
// only be used by the thread that opened them, and a store is called from
// every slot's thread. run() hands a job to the thread and waits for its
// result (or exception).

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vt::records {

class DbThread {
 public:
  DbThread() : thread_([this] { loop(); }) {}
  ~DbThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  template <typename F>
  std::invoke_result_t<F> run(F&& f) {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace vt::records
