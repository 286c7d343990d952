#include "base/owned_thread.h"

namespace tw {

OwnedThread::MarkDone::~MarkDone() {
  std::lock_guard lock(done.mutex);
  done.finished = true;
  done.changed.notify_all();
}

bool OwnedThread::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool OwnedThread::stop_and_join(ThreadDeadline deadline) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  {
    std::unique_lock lock(done_->mutex);
    const auto finished = [&] { return done_->finished; };
    if (deadline == ThreadDeadline::max()) {
      done_->changed.wait(lock, finished);
    } else if (!done_->changed.wait_until(lock, deadline, finished)) {
      return false;
    }
  }
  thread_.join();
  return true;
}

ThreadGroup::~ThreadGroup() {
  // Round after round, like a stop: a member that spawns while it ends must not add to a list
  // that is being destroyed.
  stop_and_join(ThreadDeadline::max());
}

void ThreadGroup::adopt(OwnedThread thread) {
  std::lock_guard lock(mutex_);
  drop_finished();
  if (stopping_) thread.request_stop();
  threads_.push_back(std::move(thread));
}

void ThreadGroup::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& thread : threads_) thread.request_stop();
}

std::vector<std::string> ThreadGroup::stop_and_join(ThreadDeadline deadline) {
  request_stop();
  std::vector<std::string> unfinished;
  std::list<OwnedThread> kept;
  // Joined outside the lock, round after round: a thread that is ending may still spawn into
  // the group, and those late ones are joined too.
  for (;;) {
    std::list<OwnedThread> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    if (taken.empty()) break;
    for (auto it = taken.begin(); it != taken.end();) {
      auto next = std::next(it);
      if (!it->stop_and_join(deadline)) {
        unfinished.push_back(it->name());
        kept.splice(kept.end(), taken, it);
      }
      it = next;
    }
  }
  std::lock_guard lock(mutex_);
  threads_.splice(threads_.end(), kept);
  return unfinished;
}

bool ThreadGroup::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadGroup::drop_finished() {
  threads_.remove_if([](const OwnedThread& thread) { return thread.finished(); });
}

std::string unfinished_threads_line(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string line = "Tesselwick exits with threads still running:";
  for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? " " : ", ") + names[i];
  return line;
}

}  // namespace tw
