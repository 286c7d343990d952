// Children through posix_spawn: only the three standard streams cross into the child, every
// other descriptor is closed there, and signals the parent ignores are reset to their default.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "app/platform/process.h"

#include "app/platform/child_reaper.h"
#include "app/platform/process_supervisor.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tw {

namespace {

using Fd = UniqueFd;

// Both ends start close-on-exec; the child's end reaches the child only through a dup2 file
// action, which clears that flag on the copy.
struct Pipe {
  Fd read;
  Fd write;
};

// The child's end must not sit on 0..2 already (a parent started with closed standard
// streams), or the dup2 onto it would keep its close-on-exec flag.
Result<Fd> above_standard_streams(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // Takes the lowest free descriptor from 3 up, again close-on-exec, e.g. a pipe that was given 0
  // and 1 moves above the standard streams.
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os_error(errno);
  return Fd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set atomically at creation, so no program another thread execs in between can
  // inherit either end.
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd read(fds[0]);
  Fd write(fds[1]);
  TW_ASSIGN_OR_RETURN(auto r, above_standard_streams(std::move(read)));
  TW_ASSIGN_OR_RETURN(auto w, above_standard_streams(std::move(write)));
  return Pipe{std::move(r), std::move(w)};
}

bool same_name(std::string_view a, std::string_view b) {
  return a == b;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return merge_environment(std::move(entries), additions, &same_name);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable regular file counts, while a directory with
  // its x bit does not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Error program_not_found(int code) {
  return Error{"program not found", os_error_kind(code), code};
}

// A bare name is looked up on the PATH the child will have, the way execvp would; the error's
// code is what execvp would have failed with.
Result<std::string> resolve_program(const std::string& program,
                                    const std::vector<std::string>& environment) {
  // Any slash means a path, used as given without a search, like execvp.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return program_not_found(ENOENT);
  int code = ENOENT;
  std::optional<std::string> path;
  for (const auto& entry : environment) {
    // The loop does not stop at the first PATH= entry, so the last one wins.
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  if (!path) {
    // Without a PATH, confstr gives the system's default search path, writing at most 255
    // characters and a terminator into this buffer.
    char fallback[256] = {};
    confstr(_CS_PATH, fallback, sizeof fallback);
    path = fallback;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path->find(':', start);
    std::string dir = path->substr(start, end == std::string::npos ? end : end - start);
    // An empty segment names the current directory: "/usr/bin::/bin" tries /usr/bin, then ., then
    // /bin.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    // A candidate that exists but is not an executable regular file turns the final error to
    // EACCES, yet a later directory can still match; ENOENT remains only if no candidate existed.
    if (::access(candidate.c_str(), F_OK) == 0) code = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return program_not_found(code);
}

unsigned long exit_code_of(int status) {
  return exit_code_of_status(status);
}

void wait_for(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// The standard streams the child gets a pipe for; none for a detached child.
struct StandardPipes {
  std::optional<Pipe> in, out, err;
};

Result<StandardPipes> standard_pipes(const ProcessOptions& options) {
  StandardPipes pipes;
  if (options.detached) return pipes;
  // Each wanted stream gets its own pipe; a stream not wanted gets none and keeps the parent's
  // descriptor in the child.
  for (auto [wanted, pipe] :
       {std::pair{options.pipe_stdin, &pipes.in}, std::pair{options.pipe_stdout, &pipes.out},
        std::pair{options.pipe_stderr, &pipes.err}}) {
    if (!wanted) continue;
    TW_ASSIGN_OR_RETURN(auto made, make_pipe());
    *pipe = std::move(made);
  }
  return pipes;
}

// The strings' pointers as the exec calls take them: ending in a null pointer.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<char*> argument_vector(const ProcessOptions& options) {
  std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
  for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The pipes on 0..2 (the null device for a detached child), nothing else inherited; the first
// failure's code, else 0.
int plan_streams(SpawnActions& actions, const StandardPipes& pipes, bool detached) {
  int rc = 0;
  auto check = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (pipes.in)
    check(posix_spawn_file_actions_adddup2(actions.get(), pipes.in->read.get(), STDIN_FILENO));
  if (pipes.out)
    check(posix_spawn_file_actions_adddup2(actions.get(), pipes.out->write.get(), STDOUT_FILENO));
  if (pipes.err)
    check(posix_spawn_file_actions_adddup2(actions.get(), pipes.err->write.get(), STDERR_FILENO));
  if (detached) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      // A detached child gets /dev/null read-only on 0 and write-only on 1 and 2; it has no pipes,
      // since standard_pipes makes none when detached.
      check(posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                             fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
    }
  }
  // Runs after the dup2 actions, so 0..2 hold the pipes while every descriptor from 3 up, the
  // pipes' originals included, is closed in the child.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
  return rc;
}

// Every signal unblocked and at its default; a detached child in a session of its own. The
// first failure's code, else 0.
int plan_signals(SpawnAttributes& attributes, bool detached) {
  int rc = 0;
  auto check = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  // SETSIGMASK with the empty mask below unblocks every signal, and SETSIGDEF puts every signal in
  // `defaults` back to its default action, so a signal the parent ignores is not ignored in the
  // child; SIGKILL and SIGSTOP are left out because their action cannot be set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  sigset_t mask;
  sigemptyset(&mask);
  check(posix_spawnattr_setsigmask(attributes.get(), &mask));
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  check(posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  check(posix_spawnattr_setflags(attributes.get(), flags));
  return rc;
}

Result<pid_t> spawn_directly(const std::string& path, char* const* argv, char* const* envp,
                             const StandardPipes& pipes, bool detached) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return os_error(ENOMEM);
  if (const int rc = plan_streams(actions, pipes, detached); rc != 0) return os_error(rc);
  if (const int rc = plan_signals(attributes, detached); rc != 0) return os_error(rc);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv, envp);
      rc != 0) {
    return os_error(rc);
  }
  return pid;
}

}  // namespace

void Process::reset() {
  for (NativeHandle* fd : {&in_, &out_, &err_}) {
    if (*fd != kInvalidHandle) ::close(*fd);
    *fd = kInvalidHandle;
  }
  if (supervisor_socket_ >= 0) {
    // What the child started outlives its normal end, as does a child nobody asked to end on
    // drop; otherwise the supervisor ends what is left of the tree once our end is gone.
    if (reaped_ || !kill_on_drop_) {
      ::send(supervisor_socket_, &kSupervisorRelease, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(supervisor_socket_);
    supervisor_socket_ = -1;
    int status = 0;
    // The supervisor is our direct child, so it is waited for here whether released or left to end
    // the tree.
    wait_for(static_cast<pid_t>(supervisor_), &status);
    supervisor_ = 0;
  } else if (!reaped_) {
    const auto pid = static_cast<pid_t>(pid_);
    if (kill_on_drop_) {
      // kill_tree sends SIGKILL while the pid is still unreaped, so the wait below reaps that same
      // child.
      kill_tree();
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      // Left running: someone still has to reap it, or it stays a zombie.
      reap_when_done(pid_);
    }
  }
  // Leaves the empty state, pid 0 and reaped, which wait reports as no child and kill_tree
  // ignores.
  pid_ = 0;
  reaped_ = true;
  grouped_ = false;
  kill_on_drop_ = false;
}

Result<Process> Process::spawn(const ProcessOptions& options) {
  // The environment is built first because the PATH lookup uses the child's PATH, not the
  // parent's.
  const std::vector<std::string> environment = child_environment(options.environment);
  TW_ASSIGN_OR_RETURN(const std::string path, resolve_program(options.program, environment));
  TW_ASSIGN_OR_RETURN(StandardPipes pipes, standard_pipes(options));
  // argv and envp point into options and environment, which outlive the spawn calls below.
  const std::vector<char*> argv = argument_vector(options);
  const std::vector<char*> envp = pointers_to(environment);

  Process process;
  if (options.own_process_group && !options.detached) {
    SupervisorPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.stdin_fd = pipes.in ? pipes.in->read.get() : -1;
    plan.stdout_fd = pipes.out ? pipes.out->write.get() : -1;
    plan.stderr_fd = pipes.err ? pipes.err->write.get() : -1;
    TW_TRY(process.start_supervised(plan));
  } else {
    TW_ASSIGN_OR_RETURN(const pid_t pid,
                        spawn_directly(path, argv.data(), envp.data(), pipes, options.detached));
    process.pid_ = static_cast<unsigned long>(pid);
    process.reaped_ = false;
  }
  // kill_on_drop is dropped for a detached child, so reset hands an unreaped one to
  // reap_when_done.
  process.kill_on_drop_ = options.kill_on_drop && !options.detached;
  // Only the parent's ends leave `pipes`; the child's ends stay there and close with it, so the
  // parent holds no write end of the child's output and its reads can see end of stream.
  if (pipes.in) process.in_ = pipes.in->write.release();
  if (pipes.out) process.out_ = pipes.out->read.release();
  if (pipes.err) process.err_ = pipes.err->read.release();
  return process;
}

Status Process::start_supervised(SupervisorPlan plan) {
  int sockets[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv returns one whole SupervisorStart or one
  // whole exit code.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return os_error(errno);
  Fd ours(sockets[0]);
  TW_ASSIGN_OR_RETURN(auto theirs, above_standard_streams(Fd(sockets[1])));
  plan.socket_fd = theirs.get();
  TW_ASSIGN_OR_RETURN(const pid_t supervisor, spawn_supervisor(plan));
  // Our copy of the supervisor's end closes once it is spawned, so if the supervisor dies, recv on
  // our end sees end of stream instead of blocking.
  theirs.reset();
  // Held before the first word, so that a failure below still releases and waits for it.
  supervisor_ = static_cast<unsigned long>(supervisor);
  supervisor_socket_ = ours.release();
  grouped_ = true;
  SupervisorStart start;
  ssize_t n;
  while ((n = ::recv(supervisor_socket_, &start, sizeof start, 0)) < 0 && errno == EINTR) {
  }
  // A short or empty message, e.g. from a supervisor that died before reporting, becomes ECHILD.
  if (n != static_cast<ssize_t>(sizeof start)) return os_error(ECHILD);
  // The supervisor could not start the program, and its errno is returned.
  if (start.exec_error != 0) return os_error(start.exec_error);
  pid_ = start.child_pid;
  reaped_ = false;
  return {};
}

bool Process::take_report(bool block) {
  std::uint32_t code = 0;
  ssize_t n;
  while ((n = ::recv(supervisor_socket_, &code, sizeof code, block ? 0 : MSG_DONTWAIT)) < 0 &&
         errno == EINTR) {
  }
  // Only the non-blocking call ends here: nothing has been reported yet, so try_wait keeps the
  // child as running.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n == static_cast<ssize_t>(sizeof code)) {
    // A full four-byte message is the child's exit code as the supervisor reported it.
    exit_code_ = code;
  } else {
    // The supervisor went without a word (someone killed it): its own end is the answer.
    int status = 0;
    wait_for(static_cast<pid_t>(supervisor_), &status);
    exit_code_ = exit_code_of(status);
    ::close(supervisor_socket_);
    supervisor_socket_ = -1;
    supervisor_ = 0;
  }
  reaped_ = true;
  return true;
}

NativeHandle Process::exit_notifier() const {
  // For a directly spawned child supervisor_socket_ is -1, which equals kInvalidHandle, so only a
  // supervised, unreaped child has a notifier.
  return reaped_ ? kInvalidHandle : supervisor_socket_;
}

Result<unsigned long> Process::wait() {
  if (reaped_) {
    // pid_ 0 marks an empty or moved-from Process; a reaped child's code can be read any number of
    // times.
    if (pid_ == 0) return make_error("no child process to wait for");
    return exit_code_;
  }
  if (supervisor_socket_ >= 0) {
    // The blocking read always ends reaped, with either the reported code or the supervisor's own
    // status.
    take_report(true);
    return exit_code_;
  }
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r >= 0) break;
    // Errors other than EINTR, such as ECHILD for a pid reaped elsewhere, are returned and leave
    // the state unreaped.
    if (errno != EINTR) return os_error(errno);
  }
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

std::optional<unsigned long> Process::try_wait() {
  if (reaped_) {
    if (pid_ == 0) return std::nullopt;
    return exit_code_;
  }
  if (supervisor_socket_ >= 0) {
    if (!take_report(false)) return std::nullopt;
    return exit_code_;
  }
  int status = 0;
  const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r <= 0) return std::nullopt;
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

void Process::kill_tree() {
  // The kill byte is sent non-blocking with MSG_NOSIGNAL, so a full socket or a vanished
  // supervisor neither blocks nor raises SIGPIPE.
  if (supervisor_socket_ >= 0) {
    ::send(supervisor_socket_, &kSupervisorKill, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else if (pid_ != 0 && !reaped_) {
    // Not reaped yet, so the id is still our child's.
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
}

Result<ProcessOutput> run_process(const ProcessOptions& options,
                                  std::optional<std::chrono::milliseconds> deadline) {
  using Clock = std::chrono::steady_clock;
  // Without a deadline the end time is the clock's maximum, and expired never fires.
  const auto until = deadline ? Clock::now() + *deadline : Clock::time_point::max();
  TW_ASSIGN_OR_RETURN(auto spawned, Process::spawn(options));
  Process& child = spawned;
  // Closes stdin at once so the child reads end of input.
  Fd(child.take_stdin()).reset();
  Fd out(child.take_stdout());
  Fd err(child.take_stderr());

  ProcessOutput result;
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    // Rounded up so a fraction of a millisecond still waits 1 ms rather than polling with 0.
    // Capped at 60000 to fit an int, so 90 s left gives 60000 and the loop polls again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
  };
  auto expired = [&] { return deadline && Clock::now() >= until; };

  char buffer[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    if (expired()) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    Fd* owners[2];
    for (Fd* fd : {&out, &err}) {
      if (fd->get() < 0) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      owners[count++] = fd;
    }
    const int ready = poll(fds, count, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      child.kill_tree();
      return os_error(code);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // Any event counts, POLLHUP and POLLERR included. End of stream or any error but EINTR
      // closes that stream, while EINTR leaves it open for the next round.
      if (n > 0) {
        (owners[i] == &out ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }

  // Both streams closed, but the child may still run (it closed them, or passed them on).
  while (!result.timed_out && deadline && !child.try_wait()) {
    if (expired()) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(), 5)));
  }
  // A timed-out child is killed first, then reaped by the wait below, whose code is reported.
  if (result.timed_out) child.kill_tree();
  out.reset();
  err.reset();
  TW_ASSIGN_OR_RETURN(auto code, child.wait());
  result.exit_code = code;
  return result;
}

Result<std::string> current_executable_path() {
  std::string path(256, '\0');
  for (;;) {
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut off and is retried at double the size: 256, 512, 1024.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tw
