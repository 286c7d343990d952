// The supervisor of one grouped child (see process_supervisor.h): a small program of its own, so
// that starting it copies nothing of its caller. Started with the child's streams as its own,
// the socket to its owner on kSupervisorSocket, and the child's path, arguments and environment
// as its own arguments (after its name) and environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "app/platform/process_supervisor.h"

namespace tw {

namespace {

// What one scan of /proc holds: the processes and their parents.
struct ProcessTable {
  pid_t* pids = nullptr;
  pid_t* parents = nullptr;
  bool* members = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
};

constexpr std::size_t kTableCapacity = 1 << 16;

void send_all(int fd, const void* data, std::size_t len) {
  while (::send(fd, data, len, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The parent's id from "/proc/<pid>/stat": the field after the state, behind the last ')'.
pid_t parent_of(pid_t pid) {
  char path[40] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t len = ::read(fd, text, sizeof text);
  ::close(fd);
  if (len <= 0) return 0;
  ssize_t i = len - 1;
  while (i >= 0 && text[i] != ')') --i;
  i += 4;  // ") S "
  pid_t parent = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) parent = parent * 10 + (text[i] - '0');
  return parent;
}

struct LinuxDirent {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

void scan(ProcessTable& table) {
  table.count = 0;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[16384];
  for (;;) {
    const long len = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (len <= 0) break;
    for (long at = 0; at < len;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
      at += entry->reclen;
      pid_t pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || table.count == table.capacity) continue;
      table.pids[table.count] = pid;
      table.parents[table.count] = parent_of(pid);
      table.members[table.count] = false;
      ++table.count;
    }
  }
  ::close(dir);
}

bool is_member(const ProcessTable& table, pid_t self, pid_t pid) {
  if (pid == self) return true;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.pids[i] == pid) return table.members[i];
  }
  return false;
}

// Marks every descendant of `self`; an orphan is ours by adoption, so every descendant has a
// chain of living parents up to us.
void mark_tree(ProcessTable& table, pid_t self) {
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < table.count; ++i) {
      if (!table.members[i] && is_member(table, self, table.parents[i])) {
        table.members[i] = true;
        grew = true;
      }
    }
  }
}

// Through a process descriptor taken before its parent is checked again: if the id was
// reused in between, the descriptor names the dead process and the signal goes nowhere.
void kill_member(const ProcessTable& table, pid_t self, pid_t pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return;
  if (is_member(table, self, parent_of(pid))) {
    syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0u);
  }
  ::close(static_cast<int>(fd));
}

class Supervisor {
 public:
  explicit Supervisor(int socket) : socket_(socket), self_(getpid()) {}

  void start(const SupervisorPlan& plan);
  // True when the tree is to be ended, false when it was released.
  bool serve();
  void end_tree();

 private:
  void reaped(pid_t pid, int status) {
    if (pid != child_ || reported_) return;
    reported_ = true;
    const std::uint32_t code = exit_code_of_status(status);
    send_all(socket_, &code, sizeof code);
  }
  void reap_ready() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) reaped(pid, status);
  }

  int socket_;
  pid_t self_;
  pid_t child_ = 0;
  bool reported_ = false;
};

// The child of a vfork: shares our memory until execve, so it only reads.
[[noreturn]] void exec_child(const SupervisorPlan& plan, int error_pipe) {
  setpgid(0, 0);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  const std::int32_t error = errno;
  while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

void Supervisor::start(const SupervisorPlan& plan) {
  int error_pipe[2];
  SupervisorStart start;
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    start.exec_error = errno;
    send_all(socket_, &start, sizeof start);
    _exit(0);
  }
  const pid_t child = vfork();
  if (child == 0) exec_child(plan, error_pipe[1]);
  ::close(error_pipe[1]);
  if (child < 0) {
    start.exec_error = errno;
  } else {
    child_ = child;
    start.child_pid = static_cast<std::uint32_t>(child);
    std::int32_t error = 0;
    ssize_t n;
    while ((n = ::read(error_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) start.exec_error = error;
  }
  ::close(error_pipe[0]);
  send_all(socket_, &start, sizeof start);
  if (start.exec_error != 0) {
    end_tree();
    _exit(0);
  }
}

bool Supervisor::serve() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int signals = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  reap_ready();
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor, a child's end is noticed within a few milliseconds.
    if (poll(fds, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 5) < 0 && errno != EINTR) return true;
    if (signals >= 0 && fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) > 0) {
      }
    }
    reap_ready();
    if (fds[0].revents != 0) {
      char request = 0;
      const ssize_t n = ::recv(socket_, &request, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A kill request, the owner's end closed without a word, or a broken socket: all end
      // the tree.
      return !(n == 1 && request == kSupervisorRelease);
    }
  }
}

void Supervisor::end_tree() {
  ProcessTable table;
  const std::size_t bytes = kTableCapacity * (2 * sizeof(pid_t) + sizeof(bool));
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) {
    table.pids = static_cast<pid_t*>(memory);
    table.parents = table.pids + kTableCapacity;
    table.members = reinterpret_cast<bool*>(table.parents + kTableCapacity);
    table.capacity = kTableCapacity;
  }
  // Round by round until we have no child left: a process that forks meanwhile leaves its
  // new child to us once it is killed itself.
  for (;;) {
    scan(table);
    mark_tree(table, self_);
    for (std::size_t i = 0; i < table.count; ++i) {
      if (table.members[i]) kill_member(table, self_, table.pids[i]);
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing of the tree is left
    }
    reaped(pid, status);
    reap_ready();
  }
}

}  // namespace

}  // namespace tw

extern char** environ;

int main(int argc, char** argv) {
  using namespace tw;
  if (argc < 3) return 2;
  // Signals of the owner's process group or terminal must not end the supervisor before the
  // tree; a child's end arrives through the signal descriptor. (Started with all of them
  // blocked already.)
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  setpgid(0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  SupervisorPlan plan;
  plan.path = argv[1];
  plan.argv = argv + 2;
  plan.envp = environ;
  Supervisor supervisor(kSupervisorSocket);
  supervisor.start(plan);
  // The child's streams are its own now: holding them would keep its readers waiting.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
  // Released: what is left lives on, adopted by the next reaper up.
  if (supervisor.serve()) supervisor.end_tree();
  return 0;
}
