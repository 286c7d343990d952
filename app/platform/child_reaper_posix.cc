#include "app/platform/child_reaper_posix.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "base/wake_event.h"

namespace tw {

namespace {

// Without a process descriptor (an old kernel) a child is looked at this often.
constexpr int kPollWithoutDescriptorMs = 100;

struct Child {
  std::optional<Process> process;
  std::function<void(unsigned long)> ended;
  pid_t pid = 0;
  UniqueFd pidfd;  // for a bare pid, when the kernel has them
};

class ChildReaper {
 public:
  void add(Child child) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
    if (stopped_) return;
    if (!thread_.running()) {
      try {
        thread_ =
            OwnedThread("tesselwick-child-reaper", [this](std::stop_token stop) { run(stop); });
      } catch (const std::system_error&) {
        // Kept in the list: the next child's start tries again.
        return;
      }
    }
    wake();
  }

  std::vector<std::string> stop(ThreadDeadline deadline) {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      thread_.request_stop();
      wake();
    }
    if (thread_.stop_and_join(deadline)) return {};
    return {thread_.name()};
  }

 private:
  void wake() { wake_.raise(); }

  // An empty one (no descriptor left) is skipped by poll.
  static WakeEvent make_wake() {
    auto wake = WakeEvent::create();
    return wake.ok() ? std::move(*wake) : WakeEvent();
  }

  void run(std::stop_token stop) {
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.clear();
      fds.push_back({wake_.fd(), POLLIN, 0});
      bool blind = false;
      std::vector<std::function<void()>> reports;
      {
        std::lock_guard lock(mutex_);
        reports = collect();
        for (const Child& child : children_) {
          const int fd = child.process ? child.process->exit_notifier() : child.pidfd.get();
          if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
          } else {
            blind = true;
          }
        }
      }
      // Outside the lock: a report may hand the reaper another child.
      for (auto& report : reports) report();
      const int ready = ::poll(fds.data(), fds.size(), blind ? kPollWithoutDescriptorMs : -1);
      if (ready < 0 && errno != EINTR && errno != ENOMEM) break;
      if (fds[0].revents != 0) wake_.clear();
    }
  }

  // With the lock held: drops every child that has ended; what to tell of them.
  std::vector<std::function<void()>> collect() {
    std::vector<std::function<void()>> reports;
    children_.remove_if([&reports](Child& child) {
      if (child.process) {
        const auto code = child.process->try_wait();
        if (!code) return false;
        if (child.ended) {
          reports.push_back([ended = std::move(child.ended), code = *code] { ended(code); });
        }
        return true;
      }
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      return r != 0;  // ended, or no longer ours to wait for
    });
    return reports;
  }

  std::mutex mutex_;
  std::list<Child> children_;
  WakeEvent wake_ = make_wake();
  bool stopped_ = false;
  OwnedThread thread_;
};

ChildReaper& reaper() {
  return leak_forever<ChildReaper>();
}

}  // namespace

void reap_when_done(Process child) {
  Child entry;
  entry.process.emplace(std::move(child));
  reaper().add(std::move(entry));
}

void reap_when_done(Process child, std::function<void(unsigned long exit_code)> ended) {
  Child entry;
  entry.process.emplace(std::move(child));
  entry.ended = std::move(ended);
  reaper().add(std::move(entry));
}

void reap_when_done(unsigned long pid) {
  Child entry;
  entry.pid = static_cast<pid_t>(pid);
  entry.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
  reaper().add(std::move(entry));
}

std::vector<std::string> stop_child_reaper(ThreadDeadline deadline) {
  return reaper().stop(deadline);
}

}  // namespace tw
