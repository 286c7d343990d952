// Named-pipe control endpoint, run under wine in the cross-build.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_stream.h"
#include "base/local_socket.h"
#include "base/os_error.h"

namespace tw {
namespace {

// Joins the process id and a per-process counter, so no two calls in one process, and no two test
// processes running together, produce the same pipe name.
std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\tesselwick-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

// Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE; Windows refuses the second owner.
bool running_under_wine() {
  // Only wine's ntdll exports wine_get_version, so a non-null lookup means the tests run under
  // wine.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Records a non-fatal failure and returns null instead of asserting, because gtest's ASSERT macros
// only work in functions returning void; callers assert on the pointer. The streamed message is
// only evaluated when the check fails, so error() is never read from a success.
std::unique_ptr<LocalServer> make_server(const std::string& name) {
  auto server = create_local_server(name);
  EXPECT_TRUE(server.ok()) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A default std::stop_token can never be stopped, so this blocks until a client connects.
std::unique_ptr<LocalStream> accept_one(LocalServer& server) {
  auto accepted = server.accept(std::stop_token());
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  // A successful but empty result means the wait was stopped; it also yields null here.
  if (!accepted || !*accepted) return nullptr;
  return std::move(**accepted);
}

// Messages of a size both ends know, so the transport is tested without a framing of its own.
Status send_text(LocalStream& stream, const std::string& text) {
  return write_all(stream, text.data(), text.size());
}
// Sizes the string first so read_exact fills exactly `size` bytes; TW_TRY returns the error early,
// for example when the peer closes before sending them all.
Result<std::string> receive_text(LocalStream& stream, std::size_t size) {
  std::string text(size, '\0');
  TW_TRY(read_exact(stream, text.data(), size));
  return text;
}

// A client's request of two digits gets "re:" and the same two digits back.
constexpr std::size_t kRequestBytes = 2;
// Two ASCII digits, tens first: 7 gives "07" and 42 gives "42". Only 0 to 99 fit.
std::string numbered(int i) {
  return {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)};
}
// Reads the two-byte request and replies with five bytes ("re:" plus the request), which is the 3
// + kRequestBytes the clients read. Failures are dropped here; the client's own check of the reply
// reports them.
void answer_numbered(LocalStream& stream) {
  auto request = receive_text(stream, kRequestBytes);
  if (request) (void)send_text(stream, "re:" + *request);
}

std::unique_ptr<LocalStream> connect_to(const std::string& name) {
  auto client = connect_local(name);
  EXPECT_TRUE(client.ok()) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

// Every test owns a fresh pipe name with its first instance listening.
class NamedPipe : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp skips the test body, so every test may use `server`.
  void SetUp() override {
    server = make_server(name);
    ASSERT_TRUE(server);
  }

  // A client and the server's end of its connection.
  std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>> connect_pair() {
    auto client = connect_to(name);
    auto stream = client ? accept_one(*server) : nullptr;
    return {std::move(client), std::move(stream)};
  }

  // Declared before `server`, so it is set before SetUp uses it.
  const std::string name = unique_pipe_name();
  std::unique_ptr<LocalServer> server;
};

// Creating a server on a name that already has a live owner must fail.
TEST_F(NamedPipe, SecondServerOfALiveNameIsRefusedWithAccessDenied) {
  auto second = create_local_server(name);
  // Skips only when the second create wrongly succeeded and the host is wine; on Windows a success
  // still fails at the next assertion.
  if (second.ok() && running_under_wine()) {
    GTEST_SKIP() << "wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, os_error_text(ERROR_ACCESS_DENIED));

  // Once the owner is gone the name is free again.
  server.reset();
  // Resetting the only owner releases the name, so a new first instance can be created.
  EXPECT_TRUE(make_server(name));
}

// The fresh name never had a server, so the connect reports the system's not-found text.
TEST(NamedPipeClient, ConnectingToAMissingPipeFailsWithTheSystemText) {
  auto client = connect_local(unique_pipe_name());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message, os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedPipe, BytesTravelBothWaysIncludingMessagesLargerThanThePipeBuffer) {
  // 300'000 bytes is more than the 65'536-byte pipe buffers, so write_all must block until the
  // peer thread drains it. The reply is 7 bytes longer than the request (for size 1, 8 bytes), so
  // the two directions are told apart.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    const std::string request(size, 'q');
    const std::string reply(size + 7, 'r');
    std::string received;
    // An ASSERT inside the lambda only returns from the lambda; the test still fails through
    // gtest's recorded failure.
    std::jthread peer([&] {
      auto stream = accept_one(*server);
      if (!stream) return;
      auto body = receive_text(*stream, request.size());
      ASSERT_TRUE(body.ok()) << body.error().message;
      received = *body;
      auto written = send_text(*stream, reply);
      EXPECT_TRUE(written.ok()) << written.error().message;
    });
    auto client = connect_to(name);
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_text(*client, request).ok());
    auto answer = receive_text(*client, reply.size());
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, reply);
    // `received` is written by the peer thread and may only be read after the join.
    peer.join();
    EXPECT_EQ(received, request);
  }
}

// accept refills the listening instances before it returns, so a second client connects with no
// accept pending.
TEST_F(NamedPipe, NextInstanceListensBeforeAcceptReturns) {
  auto first_client = connect_to(name);
  ASSERT_TRUE(first_client);
  auto first = accept_one(*server);
  ASSERT_TRUE(first);

  // No accept is pending now, yet a second client finds an instance at once.
  auto second_client = connect_to(name);
  ASSERT_TRUE(second_client);
  auto second = accept_one(*server);
  ASSERT_TRUE(second);

  // Each client talks to its own instance.
  ASSERT_TRUE(write_all(*second_client, "2", 1).ok());
  ASSERT_TRUE(write_all(*first_client, "1", 1).ok());
  char byte = 0;
  ASSERT_TRUE(read_exact(*first, &byte, 1).ok());
  EXPECT_EQ(byte, '1');
  ASSERT_TRUE(read_exact(*second, &byte, 1).ok());
  EXPECT_EQ(byte, '2');
}

// Keeps six connections open at once and serves each on its own thread.
TEST_F(NamedPipe, ConnectionsHeldOpenTogetherAreServedIndependently) {
  constexpr std::size_t kClients = 6;
  std::vector<std::unique_ptr<LocalStream>> clients;
  std::vector<std::unique_ptr<LocalStream>> streams;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto [client, stream] = connect_pair();
    ASSERT_TRUE(stream);
    clients.push_back(std::move(client));
    streams.push_back(std::move(stream));
  }
  // One thread per connection, as the bridge serves them; requests arrive in reverse order.
  std::vector<std::jthread> served;
  for (auto& stream : streams) {
    // Each lambda holds a reference into `streams`, which is not resized afterwards. `served` is
    // declared later, so it is destroyed first, and its jthreads join before the streams go away.
    served.emplace_back([&stream] { answer_numbered(*stream); });
  }
  // Counts i down from 5 to 0; the `i-- > 0` test stops before the unsigned index wraps.
  for (std::size_t i = kClients; i-- > 0;) {
    ASSERT_TRUE(send_text(*clients[i], numbered(static_cast<int>(i))).ok());
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    // Replies are read in ascending order, although the requests were sent in reverse.
    auto reply = receive_text(*clients[i], 3 + kRequestBytes);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(*reply, "re:" + numbered(static_cast<int>(i)));
  }
}

// Fifty concurrent clients outnumber the eight listening instances, so some connects may find
// every instance busy and go through connect_local's wait for a free one.
TEST_F(NamedPipe, ManyClientsAtOnceAreAllAnswered) {
  // A server that serves each connection on its own thread, as the bridge does.
  std::stop_source stop;
  // The lambda watches `stop`, not the jthread's own stop token, so the explicit request_stop at
  // the end is what ends the loop.
  std::jthread acceptor([&] {
    std::vector<std::jthread> served;
    for (;;) {
      auto accepted = server->accept(stop.get_token());
      // A stopped wait returns an empty optional and ends the loop; an accept error ends it too.
      if (!accepted || !*accepted) break;
      // Each stream moves into its own thread. The `served` vector joins those threads when the
      // acceptor loop exits.
      served.emplace_back([stream = std::move(**accepted)] { answer_numbered(*stream); });
    }
  });
  constexpr int kClients = 50;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One slot per client, written only by that client's thread; an empty string means the
    // exchange succeeded.
    std::vector<std::string> failures(kClients);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
          auto client = connect_local(name);
          if (!client) {
            failures[i] = client.error().message;
            return;
          }
          const std::string request = numbered(i);
          auto written = send_text(**client, request);
          auto reply = receive_text(**client, 3 + kRequestBytes);
          if (!written || !reply || *reply != "re:" + request) failures[i] = "no reply";
        });
      }
    }
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  }
  // Wakes the acceptor's pending accept through its stop callback; the acceptor then returns and
  // is joined when it is destroyed.
  stop.request_stop();
}

// A client that is already gone is still handed over by accept; its stream ends, so reading a
// 4-byte header fails.
TEST_F(NamedPipe, ClosedPeerEndsTheStream) {
  // A client that connects and leaves before the server waits for it does not break accept.
  connect_to(name).reset();
  auto gone = accept_one(*server);
  ASSERT_TRUE(gone);
  char header[4];
  // read_some reports a closed peer as 0 bytes, which read_exact turns into this short-read error.
  auto read = read_exact(*gone, header, sizeof header);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "failed to fill whole buffer");

  // A client that sends half a header and closes.
  auto [client, stream] = connect_pair();
  ASSERT_TRUE(stream);
  // Two explicit NUL bytes: the length is passed, so the literal's terminator is not sent.
  ASSERT_TRUE(write_all(*client, "\0\0", 2).ok());
  client.reset();
  // The first 2 bytes arrive, then the stream ends, so the 4-byte read still fails.
  read = read_exact(*stream, header, sizeof header);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "failed to fill whole buffer");

  // The server keeps serving.
  EXPECT_TRUE(connect_pair().second);
}

TEST_F(NamedPipe, AbortUnblocksAReadAndFailsLaterOperations) {
  auto [client, stream] = connect_pair();
  ASSERT_TRUE(stream);

  // Set just before read_some. abort() may land before the read starts its wait, but abort sets
  // the stream's aborted flag first, so either order fails with ERROR_OPERATION_ABORTED.
  std::atomic<bool> reading{false};
  // Starts as a success, so the failed result below proves the reader thread stored its own.
  Result<std::size_t> result = std::size_t{0};
  std::jthread reader([&] {
    char byte;
    reading = true;
    result = stream->read_some(&byte, 1);
  });
  while (!reading) std::this_thread::yield();
  stream->abort();
  reader.join();
  const std::string aborted = os_error_text(ERROR_OPERATION_ABORTED);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, aborted);

  // After abort every later call fails at once on the aborted flag, without starting any I/O.
  char byte = 'x';
  auto later_read = stream->read_some(&byte, 1);
  ASSERT_FALSE(later_read.ok());
  EXPECT_EQ(later_read.error().message, aborted);
  auto later_write = stream->write_some(&byte, 1);
  ASSERT_FALSE(later_write.ok());
  EXPECT_EQ(later_write.error().message, aborted);

  // The client side can be aborted the same way.
  client->abort();
  EXPECT_FALSE(client->write_some(&byte, 1).ok());
}

// With a token that is already stopped, accept returns an empty result without waiting.
TEST_F(NamedPipe, StopWakesAPendingAcceptAndAnEarlierStopReturnsAtOnce) {
  std::stop_source early;
  early.request_stop();
  auto none = server->accept(early.get_token());
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(*none);

  std::stop_source stop;
  std::atomic<bool> started{false};
  // Starts as an error, so the successful result below shows that accept actually ran.
  Result<std::optional<std::unique_ptr<LocalStream>>> woken = make_error("not run");
  std::jthread waiter([&] {
    // If the stop arrives before accept registers its callback, the callback runs at once on
    // registration and the loop's stop check returns; both orders give an empty result.
    started = true;
    woken = server->accept(stop.get_token());
  });
  while (!started) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(woken.ok()) << woken.error().message;
  EXPECT_FALSE(*woken);

  // The listening instance survives a stopped wait.
  EXPECT_TRUE(connect_pair().second);
}

// The client compares the server's process id with the one the name carries. This process serves
// the pipe, so a name carrying any other id is refused.
TEST(NamedPipeClient, RefusesAServerThatIsNotTheProcessTheNameSays) {
  const DWORD ours = GetCurrentProcessId();
  static std::atomic<int> counter{0};
  const std::string folder =
      "\\\\.\\pipe\\tw-test-" + std::to_string(ours) + "-" + std::to_string(counter++);
  // A stand-in that took the application's name first.
  const std::string posing = folder + "-tesselwick-control-" + std::to_string(ours + 4);
  auto stand_in = make_server(posing);
  ASSERT_TRUE(stand_in);
  auto refused = connect_local(posing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Connection refused: " + posing + " is served by process " +
                                         std::to_string(ours) + ", not by process " +
                                         std::to_string(ours + 4));

  const std::string genuine = folder + "-tesselwick-control-" + std::to_string(ours);
  auto server = make_server(genuine);
  ASSERT_TRUE(server);
  auto client = connect_to(genuine);
  ASSERT_TRUE(client);
  // On the client end peer_process_id asks for the server's process, which is this one.
  EXPECT_EQ(client->peer_process_id(), std::optional<unsigned long>(ours));
}

TEST(NamedPipeClient, RefusesAServerOwnedByAnotherUser) {
  const std::string name = unique_pipe_name();
  const std::wstring wide(name.begin(), name.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                 &attributes);
  LocalFree(descriptor);
  // Skips where this process may not create a pipe with that owner.
  if (pipe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "cannot create a pipe owned by SYSTEM here";
  auto refused = connect_local(name);
  CloseHandle(pipe);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Connection refused: " + name + " is served by another user");
}

// Opens the fixture's pipe directly with CreateFileW, skipping connect_local's checks, to read its
// DACL.
TEST_F(NamedPipe, DaclAdmitsOnlyTheCurrentUserAndSystem) {
  const std::wstring wide(name.begin(), name.end());
  HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << last_os_error_text();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // `dacl` points into `descriptor`, which is only freed once the loop is done.
  const DWORD got = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(pipe);
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS)) << os_error_text(static_cast<int>(got));
  ASSERT_NE(dacl, nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // This first call only reports the buffer size needed; its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  // Exactly two entries, so no third principal is admitted besides the two found below.
  ASSERT_EQ(dacl->AceCount, 2);
  bool has_user = false;
  bool has_system = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // Checking the type first makes the cast to ACCESS_ALLOWED_ACE valid.
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID is stored inline, starting at SidStart.
    PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
    has_user = has_user || EqualSid(sid, user_sid);
    has_system = has_system || IsWellKnownSid(sid, WinLocalSystemSid);
  }
  LocalFree(descriptor);
  EXPECT_TRUE(has_user);
  EXPECT_TRUE(has_system);
}

}  // namespace
}  // namespace tw
