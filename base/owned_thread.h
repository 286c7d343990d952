#pragma once
// Threads with an owner. Every background thread belongs to an OwnedThread or a ThreadGroup
// that asks it to stop and joins it; the exit road waits for them up to a deadline and names
// the ones that did not end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw {

using ThreadDeadline = std::chrono::steady_clock::time_point;

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body(stop_token)` at once; throws std::system_error when no thread can be made.
  template <class Body>
  OwnedThread(std::string name, Body body)
      : name_(std::move(name)), done_(std::make_shared<Done>()) {
    thread_ = std::jthread([done = done_, body = std::move(body)](std::stop_token stop) mutable {
      const MarkDone mark{*done};
      body(std::move(stop));
    });
  }
  OwnedThread(OwnedThread&&) noexcept = default;
  // The thread held before is stopped and joined first.
  OwnedThread& operator=(OwnedThread&&) noexcept = default;
  // Stops and joins.
  ~OwnedThread() = default;

  bool running() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  void request_stop() { thread_.request_stop(); }
  // True once the body has returned (also for an empty handle).
  bool finished() const;
  // Asks the thread to stop and joins it if it ends by `deadline`; false when it still runs.
  bool stop_and_join(ThreadDeadline deadline);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  struct MarkDone {
    Done& done;
    ~MarkDone();
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

// Threads started per call or per client: finished ones are joined on the next spawn, the rest
// when the group stops or goes.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Throws std::system_error when no thread can be made. Once the group is stopping, a new
  // thread starts with its stop already requested.
  template <class Body>
  void spawn(std::string name, Body body) {
    if (!stopping()) {
      adopt(OwnedThread(std::move(name), std::move(body)));
      return;
    }
    // Its own token would be asked only once the body may have looked at it.
    std::stop_source stopped;
    stopped.request_stop();
    adopt(OwnedThread(std::move(name), [body = std::move(body), token = stopped.get_token()](
                                           std::stop_token) mutable { body(token); }));
  }
  void adopt(OwnedThread thread);
  void request_stop();
  // Stops every thread and joins those that end by `deadline`; the names of the others, which
  // stay in the group.
  std::vector<std::string> stop_and_join(ThreadDeadline deadline);
  std::size_t size() const;

 private:
  bool stopping() const;
  void drop_finished();  // with the lock held
  mutable std::mutex mutex_;
  std::list<OwnedThread> threads_;
  bool stopping_ = false;
};

// A process-wide object that is never destroyed: detached parts of the system (library
// callbacks, threads still ending while the process exits) may reach it after main returns,
// when a destructor would pull it from under them.
template <class T>
T& leak_forever() {
  static T* const object = new T();
  return *object;
}

// The one line the exit road writes when threads outlive their deadline; empty for none.
std::string unfinished_threads_line(const std::vector<std::string>& names);

}  // namespace tw
