/*
 * Exercises the Unix socket transport on real files in a temporary folder: folder and socket
 * modes, bytes both ways, readiness and end of stream, refusal of shared or foreign folders, live
 * versus stale endpoints, cleanup of the server's own file, stopping a blocked accept, abort and
 * broken pipes, and peers of another user. The fixture gives each test a fresh folder with the
 * socket path directly inside it. accept_one wraps a blocking accept for tests that expect a
 * client to be waiting. Tests that change owners or users need root and skip otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/byte_stream.h"
#include "base/local_socket.h"
#include "base/os_error.h"
#include "tests/support/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class LocalSocketTest : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-socket"};
  void SetUp() override {
    dir_ = temp_.path().string();
    path_ = dir_ + "/control";
  }
  // A test may leave the folder closed; it has to go all the same.
  void TearDown() override { chmod(dir_.c_str(), 0700); }

  // Keeps the permission, setuid, setgid and sticky bits, so the file type bits do not disturb
  // comparisons such as 0600.
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // A socket bound at the path and closed without removing its file: a dead server's leftover.
  void leave_stale_socket(const std::string& path) {
    // Binding creates the socket file; closing without unlink leaves a file that refuses
    // connections, which claim_path treats as a dead server's.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
  }

  std::string dir_;
  std::string path_;
};

// A default stop token never asks to stop, so this blocks until a peer of this user arrives; it
// gives null on an error or an empty result.
std::unique_ptr<LocalStream> accept_one(LocalServer& server) {
  auto accepted = server.accept({});
  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().message);
  if (!accepted || !accepted->has_value()) return nullptr;
  return std::move(**accepted);
}

TEST_F(LocalSocketTest, PrivateFolderAndSocketCarryBytesBothWays) {
  // The "created" folder does not exist yet, so create_local_server has to make it with mode 0700.
  const std::string nested = dir_ + "/created/control";
  auto server = create_local_server(nested);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(mode_of(dir_ + "/created"), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);
  EXPECT_TRUE(S_ISSOCK([&] {
    struct stat st {};
    lstat(nested.c_str(), &st);
    return st.st_mode;
  }()));

  auto client = connect_local(nested);
  ASSERT_TRUE(client) << client.error().message;
  auto peer = accept_one(**server);
  ASSERT_NE(peer, nullptr);

  // Four bytes each way show that both directions carry data.
  ASSERT_TRUE(write_all(**client, "ping", 4));
  char buffer[4];
  ASSERT_TRUE(read_exact(*peer, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_TRUE(write_all(*peer, "pong", 4));
  ASSERT_TRUE(read_exact(**client, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "pong");

  // The server removes its own file when it goes.
  server.value().reset();
  // symlink_status, so a leftover entry counts as present even if it could not be followed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nested)));
}

TEST_F(LocalSocketTest, WaitReadableTellsOfBytesAndOfTheEnd) {
  auto server = create_local_server(path_);
  ASSERT_TRUE(server) << server.error().message;
  auto client = connect_local(path_);
  ASSERT_TRUE(client) << client.error().message;
  auto peer = accept_one(**server);
  ASSERT_NE(peer, nullptr);
  using std::chrono::microseconds;

  // Nothing was sent yet, so the 2 ms ppoll times out.
  EXPECT_FALSE(peer->wait_readable(microseconds(2000)));
  ASSERT_TRUE(write_all(**client, "x", 1));
  // The long limit only bounds a failure; ppoll returns as soon as the byte arrives.
  EXPECT_TRUE(peer->wait_readable(microseconds(30'000'000)));
  char byte = 0;
  EXPECT_EQ(peer->read_now(&byte, 1).value(), 1u);
  // The only byte was taken, so even a 1 microsecond wait finds nothing.
  EXPECT_FALSE(peer->wait_readable(microseconds(1)));
  client.value().reset();
  // Closing the client makes the peer readable as end of stream, and read_now then moves 0 bytes.
  EXPECT_TRUE(peer->wait_readable(microseconds(30'000'000)));
  EXPECT_EQ(peer->read_now(&byte, 1).value(), 0u);
}

TEST_F(LocalSocketTest, RefusesFoldersOthersCanReach) {
  struct Case {
    const char* what;
    mode_t mode;
  };
  // Each mode differs from exactly 0700, and private_folder compares all twelve bits, so even the
  // sticky 01777 folder is refused.
  for (const Case& c : {Case{"group and others may enter", 0755}, Case{"others may enter", 0701},
                        Case{"group may read", 0740}, Case{"sticky world folder", 01777}}) {
    const std::string folder = dir_ + "/shared";
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    // The folder exists, so mkdir fails with EEXIST and the lstat checks decide.
    auto server = create_local_server(folder + "/control");
    ASSERT_FALSE(server) << c.what;
    EXPECT_EQ(
        server.error().message,
        "The control socket folder " + folder +
            " must be a directory owned by this user with mode 0700: " + os_error_text(EACCES))
        << c.what;
    // The refusal comes before any bind, so no socket file appears.
    EXPECT_FALSE(fs::exists(folder + "/control")) << c.what;
    // Removed so the next case creates the folder afresh with its own mode.
    fs::remove_all(folder);
  }

  // A symbolic link to a private folder is not the folder itself.
  const std::string real = dir_ + "/real";
  fs::create_directory(real);
  chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, dir_ + "/link");
  // private_folder uses lstat, which sees the link itself rather than a directory, so S_ISDIR
  // fails.
  EXPECT_FALSE(create_local_server(dir_ + "/link/control"));
}

TEST_F(LocalSocketTest, RefusesFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string folder = dir_ + "/theirs";
  fs::create_directory(folder);
  chmod(folder.c_str(), 0700);
  // The mode stays 0700, so only the owner check can refuse this folder.
  ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto server = create_local_server(folder + "/control");
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message.find("must be a directory owned by this user"),
            std::string::npos);
}

TEST_F(LocalSocketTest, SecondLiveServerIsDeniedStaleOneIsReplaced) {
  {
    auto first = create_local_server(path_);
    ASSERT_TRUE(first) << first.error().message;
    // claim_path's probe connects to the live first server and gets an answer, which is reported
    // as EACCES.
    auto second = create_local_server(path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, os_error_text(EACCES));
    // The refused server leaves the live one's file alone.
    EXPECT_TRUE(connect_local(path_));
  }

  // first was destroyed at the end of the block above and removed its file, so the path is free
  // for the leftover.
  leave_stale_socket(path_);
  // Nobody listens on the leftover file, so connecting is refused, the sign of a dead server.
  EXPECT_EQ(connect_local(path_).error().message, os_error_text(ECONNREFUSED));
  // claim_path unlinks the stale file and the new server binds in its place.
  auto replaced = create_local_server(path_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  auto client = connect_local(path_);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_NE(accept_one(**replaced), nullptr);
}

TEST_F(LocalSocketTest, PathErrors) {
  // Something other than a socket at the path is not ours to remove.
  { std::ofstream(path_) << "keep"; }
  // claim_path finds a regular file rather than a socket and answers EADDRINUSE without removing
  // it.
  auto on_file = create_local_server(path_);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().message, os_error_text(EADDRINUSE));
  EXPECT_TRUE(fs::is_regular_file(path_));

  // The slash and 120 characters alone exceed the 108-byte sun_path of Linux, so socket_address
  // refuses before any file work.
  const std::string too_long = dir_ + "/" + std::string(120, 'x');
  auto long_server = create_local_server(too_long);
  ASSERT_FALSE(long_server);
  EXPECT_EQ(long_server.error().message, os_error_text(ENAMETOOLONG));

  // connect gives ENOENT for a path with no file.
  auto missing = connect_local(dir_ + "/nobody-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

TEST_F(LocalSocketTest, DestroyedServerLeavesAReplacementFileAlone) {
  auto server = create_local_server(path_);
  ASSERT_TRUE(server);
  // The replacement socket file has another device and inode pair, so the destructor's lstat
  // comparison leaves it alone.
  fs::remove(path_);
  leave_stale_socket(path_);
  server.value().reset();
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(LocalSocketTest, StopEndsABlockedAccept) {
  auto server = create_local_server(path_);
  ASSERT_TRUE(server);
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return (*server)->accept(stop.get_token()); });
  // Still pending after 100 ms shows accept blocks while no client comes.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The stop callback raises the wake event, poll returns, and the loop sees the stop and returns
  // an empty optional.
  stop.request_stop();
  auto result = waiting.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());

  // A stop requested before the call returns at once, and a fresh token still accepts.
  auto again = (*server)->accept(stop.get_token());
  // An empty result, not an error: accept checks stop_requested before polling.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto client = connect_local(path_);
  ASSERT_TRUE(client);
  // The client is already waiting in the backlog, and accept_one's default token never stops, so
  // it is accepted.
  EXPECT_NE(accept_one(**server), nullptr);
}

TEST_F(LocalSocketTest, AbortFailsBlockedReadsAndWritesNeverRaiseSigpipe) {
  auto server = create_local_server(path_);
  ASSERT_TRUE(server);
  auto client = connect_local(path_);
  ASSERT_TRUE(client);
  std::shared_ptr<LocalStream> peer = accept_one(**server);
  ASSERT_NE(peer, nullptr);

  auto reading = std::async(std::launch::async, [&] {
    char c;
    return read_exact(*peer, &c, 1);
  });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // shutdown wakes the blocked recv, which returns 0, and read_exact reports that short read with
  // its own message instead of a system error.
  peer->abort();
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "failed to fill whole buffer");

  // The far end is gone: writing fails with an error value, the process lives on.
  client.value().reset();
  // abort already shut the socket for writing, so send fails with EPIPE; MSG_NOSIGNAL keeps
  // SIGPIPE from ending the process.
  auto written = write_all(*peer, "x", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, os_error_text(EPIPE));
}

TEST_F(LocalSocketTest, PeersOfAnotherUserAreClosedUnseen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto server = create_local_server(path_);
  ASSERT_TRUE(server);

  // First the file modes keep the other user out; then, with the modes opened up, the peer
  // check does.
  auto run_as_nobody = [&] {
    const pid_t child = fork();
    if (child == 0) {
      // The group is changed first, since after setuid the process may no longer change it. The
      // child's exit code tells the parent what happened: 90 setup failed, 13 connect refused with
      // EACCES, 91 another connect failure, 0 closed by the server, 92 anything else.
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path_.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        _exit(errno == EACCES ? 13 : 91);
      }
      // Bounded, so a broken check fails the test instead of hanging it.
      timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char c;
      const ssize_t got = recv(fd, &c, 1, 0);
      // got 0 means the server closed the connection without sending a byte.
      _exit(got == 0 ? 0 : 92);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 when the child did not exit normally, for example from a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  std::stop_source stop;
  auto accepting =
      std::async(std::launch::async, [&] { return (*server)->accept(stop.get_token()); });
  // The 0700 folder and the 0600 socket make the connect fail with EACCES before the server sees
  // anything.
  EXPECT_EQ(run_as_nobody(), 13);
  // 0711 lets others pass through the folder and 0666 lets them connect, so only the SO_PEERCRED
  // uid check is left.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(run_as_nobody(), 0);  // connected, then closed without a byte
  // The foreign peer was closed inside accept, which goes on waiting.
  EXPECT_EQ(accepting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // Our own user is still served by the same call.
  auto own = connect_local(path_);
  ASSERT_TRUE(own);
  // The same pending call, not a new one, returns our own client.
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->has_value());
}

}  // namespace
}  // namespace tw
