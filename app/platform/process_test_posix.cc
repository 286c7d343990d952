#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

ProcessOptions program(std::string name, std::vector<std::string> arguments = {}) {
  ProcessOptions options;
  options.program = std::move(name);
  options.arguments = std::move(arguments);
  return options;
}

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.program = "sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

// A killed process may linger as a zombie until its new parent reaps it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, ExitCodes) {
  struct Case {
    const char* script;
    unsigned long code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -TERM $$", 128 + 15}};
  for (const auto& c : cases) {
    auto r = run_process(shell(c.script));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunProcess, DrainsBothLargeStreamsConcurrently) {
  // Standard error is written first and far beyond a pipe's buffer: a runner that read
  // standard output to its end first would wait forever.
  constexpr std::size_t kSize = 6 * 1024 * 1024;
  auto r = run_process(shell("yes err | head -c " + std::to_string(kSize) +
                             " >&2; yes out | head -c " + std::to_string(kSize)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0u);
  ASSERT_EQ(r->out.size(), kSize);
  ASSERT_EQ(r->err.size(), kSize);
  EXPECT_EQ(r->out.substr(0, 8), "out\nout\n");
  EXPECT_EQ(r->err.substr(kSize - 8), "err\nerr\n");
  EXPECT_EQ(r->out.find('e'), std::string::npos);
  EXPECT_EQ(r->err.find('o'), std::string::npos);
}

TEST(RunProcess, EnvironmentAdditionsReplaceSameNamedEntries) {
  setenv("TW_PROCESS_KEEP", "kept", 1);
  setenv("TW_PROCESS_REPLACE", "old", 1);
  auto options = shell("env");
  options.environment = {{"TW_PROCESS_REPLACE", "new=value"}, {"TW_PROCESS_ADD", "added"}};
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message;
  std::istringstream lines(r->out);
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TW_PROCESS_", 0) == 0) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"TW_PROCESS_ADD=added", "TW_PROCESS_KEEP=kept",
                                            "TW_PROCESS_REPLACE=new=value"}));
  unsetenv("TW_PROCESS_KEEP");
  unsetenv("TW_PROCESS_REPLACE");
}

TEST(Process, StandardInputPipedAndClosed) {
  auto options = shell("cat; echo done");
  options.pipe_stdin = true;
  auto child = Process::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  const int in = child->take_stdin();
  ASSERT_GE(in, 0);
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  close(in);  // cat sees the end of its input
  const int out = child->take_stdout();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out);
  EXPECT_EQ(text, "hello\ndone\n");
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(child->try_wait(), std::optional<unsigned long>(0));

  // run_process gives a piped input nothing and closes it.
  auto r = run_process(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

TEST(Process, ProgramLookup) {
  auto missing = Process::spawn(program("tesselwick-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "program not found");

  auto path = run_process(program("/nonexistent/tool"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "No such file or directory (os error 2)");

  // A bare name is found on the PATH the child is given; a non-executable file does not count.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-process-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::ofstream(dir / "a" / "tw-tool") << "#!/bin/sh\necho a\n";
  std::ofstream(dir / "b" / "tw-tool") << "#!/bin/sh\necho b\n";
  chmod((dir / "b" / "tw-tool").c_str(), 0755);
  ProcessOptions options = program("tw-tool");
  options.environment = {{"PATH", (dir / "a").string() + ":" + (dir / "b").string() + ":/bin"}};
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "b\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, DetachedChildHasItsOwnSessionAndNullStreams) {
  tw::testing::TempDir dir{"tw-detached"};
  const auto report = dir / "report";
  // Session id (field 6 of stat, after the command name) and where the streams lead.
  ProcessOptions options = shell(
      "s=$(cut -d' ' -f6 /proc/$$/stat); f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 "
      "/proc/$$/fd/2); printf '%s\\n%s\\n' \"$s\" \"$f\" > '" +
      report.string() + ".part' && mv '" + report.string() + ".part' '" + report.string() + "'");
  options.detached = true;
  options.pipe_stdin = true;  // does not apply to a detached child
  auto child = Process::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->take_stdout(), kInvalidHandle);
  const std::string pid = std::to_string(child->pid());
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(report); }));
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), pid + "\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(*child->wait(), 0u);
}

TEST(Process, FailedStartsTellTheOsCode) {
  tw::testing::TempDir dir{"tw-os-code"};
  std::ofstream(dir / "tw-plain") << "#!/bin/sh\n";  // not executable
  const struct {
    std::string program;
    std::string path;
    int code;
  } cases[] = {
      {"tw-no-such-program", "/bin", ENOENT},
      {"tw-plain", dir.path().string() + ":/bin", EACCES},
      {(dir / "tw-plain").string(), "/bin", EACCES},
      {(dir / "missing").string(), "/bin", ENOENT},
  };
  const struct {
    const char* name;
    bool detached;
    bool grouped;
  } modes[] = {{"direct", false, false}, {"detached", true, false}, {"grouped", false, true}};
  for (const auto& c : cases) {
    for (const auto& mode : modes) {
      ProcessOptions options = program(c.program);
      options.environment = {{"PATH", c.path}};
      options.detached = mode.detached;
      options.own_process_group = mode.grouped;
      auto started = Process::spawn(options);
      ASSERT_FALSE(started) << c.program << " " << mode.name;
      EXPECT_EQ(started.error().os_code, c.code) << c.program << " " << mode.name;
    }
  }
  auto started = Process::spawn(program("true"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started->wait(), 0u);
}

TEST(RunProcess, DeadlineKillsTheWholeTree) {
  auto options = shell("sleep 100 & echo $!; sleep 100");
  options.own_process_group = true;
  // The deadline must fall after the shell has started its child, which a loaded machine may
  // take long to do: a run that ended before the child was told of is tried with a longer one.
  Result<ProcessOutput> r = make_error("not run");
  for (auto deadline = 300ms; deadline <= 300ms * 256; deadline *= 2) {
    r = run_process(options, deadline);
    ASSERT_TRUE(r) << r.error().message;
    if (!r->out.empty()) break;
  }
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128u + SIGKILL);
  const pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(grandchild); }));

  // A child that closes its streams but keeps running is still held to the deadline.
  auto quiet = run_process(shell("exec >&- 2>&-; sleep 100"), 200ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
}

TEST(Process, ChildInheritsOnlyTheStandardStreams) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("tw-leak-" + std::to_string(getpid()));
  const int leaky = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  int raw[2];
  ASSERT_EQ(pipe(raw), 0);
  auto r = run_process(program("ls", {"/proc/self/fd"}));
  close(leaky);
  close(raw[0]);
  close(raw[1]);
  std::filesystem::remove(marker);
  ASSERT_TRUE(r) << r.error().message;
  // 3 is the listing's own directory handle.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(Process, KillOnDropEndsTheGroup) {
  pid_t leader = 0;
  {
    auto options = shell("sleep 100 & sleep 100");
    options.own_process_group = true;
    options.kill_on_drop = true;
    auto child = Process::spawn(options);
    ASSERT_TRUE(child);
    leader = static_cast<pid_t>(child->pid());
    EXPECT_FALSE(child->try_wait());
  }
  // Dropped and reaped: the leader's id is free, and no member of its group is left.
  EXPECT_TRUE(process_gone(leader));
  EXPECT_TRUE(testing::wait_until([&] { return kill(-leader, 0) != 0; }));
}

// Descendants that leave the group: a new session, a double fork, and one that ignores hangups.
constexpr const char* kEscapingTree =
    "setsid sleep 300 & echo $!; sh -c 'sleep 301 & echo $!'; "
    "nohup sleep 302 >/dev/null 2>&1 & echo $!; exec sleep 303";

std::vector<pid_t> read_pids(int fd, std::size_t count) {
  std::string text;
  char c = 0;
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
         ::read(fd, &c, 1) == 1) {
    text += c;
  }
  std::vector<pid_t> pids;
  std::istringstream lines(text);
  for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

TEST(Process, TheTreeEndsWithDescendantsThatLeftTheGroup) {
  for (const bool by_drop : {false, true}) {
    SCOPED_TRACE(by_drop ? "dropped" : "kill_tree");
    std::vector<pid_t> tree;
    {
      auto options = shell(kEscapingTree);
      options.own_process_group = true;
      options.kill_on_drop = true;
      auto child = Process::spawn(options);
      ASSERT_TRUE(child) << child.error().message;
      const int out = child->take_stdout();
      tree = read_pids(out, 3);
      ::close(out);
      ASSERT_EQ(tree.size(), 3u);
      tree.push_back(static_cast<pid_t>(child->pid()));
      for (pid_t pid : tree) EXPECT_FALSE(process_gone(pid)) << pid;
      if (!by_drop) {
        child->kill_tree();
        auto code = child->wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 128u + SIGKILL);
      }
    }
    for (pid_t pid : tree)
      EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid); })) << pid;
  }
}

// Only a kill while the child runs ends its tree: after the child's normal end, what it started
// lives on, also once the object is dropped.
TEST(Process, WhatAGroupedChildStartsOutlivesItsNormalEnd) {
  for (const bool kill_on_drop : {false, true}) {
    SCOPED_TRACE(kill_on_drop ? "kill on drop" : "plain");
    pid_t left = 0;
    {
      auto options = shell("setsid sleep 300 >/dev/null 2>&1 & echo $!");
      options.own_process_group = true;
      options.kill_on_drop = kill_on_drop;
      auto child = Process::spawn(options);
      ASSERT_TRUE(child) << child.error().message;
      const int out = child->take_stdout();
      left = read_pids(out, 1).at(0);
      ::close(out);
      auto code = child->wait();
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 0u);
    }
    // The drop waits for the supervisor's end, which would have ended and reaped the program.
    EXPECT_FALSE(process_gone(left));
    ::kill(left, SIGKILL);
  }
}

// Copying a large parent for every grouped child costs more than the child itself.
TEST(Process, AGroupedChildsSupervisorIsNoCopyOfItsParent) {
  auto options = shell("echo $PPID");
  options.own_process_group = true;
  auto child = Process::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  const int out = child->take_stdout();
  const std::vector<pid_t> parent = read_pids(out, 1);
  ::close(out);
  ASSERT_EQ(parent.size(), 1u);
  // The supervisor waits for its object, so its program can still be read.
  std::error_code ec;
  const auto program =
      std::filesystem::read_symlink("/proc/" + std::to_string(parent[0]) + "/exe", ec);
  EXPECT_EQ(program.filename(), "tesselwick_supervisor") << ec.message();
  EXPECT_EQ(*child->wait(), 0u);
}

TEST(Process, CurrentExecutablePath) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(std::filesystem::path(*path).filename(), "tw_platform_test");
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
}

}  // namespace
}  // namespace tw
