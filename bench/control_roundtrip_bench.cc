// One control round trip in process: request encoding, the socket, dispatch on the control
// thread, reply decoding. A fresh connection each time, as the protocol has one request per
// connection.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/control/session_api.h"
#include "app/host/bridge.h"
#include "base/local_socket.h"
#include "protocol/envelope.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;

class AlwaysInteractive final : public control::SessionApi {
 public:
  bool is_interactive_desktop() override { return true; }
  control::TokenElevation token_elevation() override { return {}; }
};

struct RunningBridge {
  explicit RunningBridge(control::Desktop& desktop) {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    name = folder + "/control";
    bridge = std::make_unique<host::ControlBridge>([this] { return name; }, desktop);
    (void)bridge->start();
    while (bridge->state() == host::kBridgeStarting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~RunningBridge() {
    bridge.reset();
    fs::remove_all(folder);
  }
  std::string folder;
  std::string name;
  std::unique_ptr<host::ControlBridge> bridge;
};

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void round_trips(benchmark::State& state, control::Desktop& desktop, const std::string& command,
                 const std::vector<std::string>& arguments) {
  RunningBridge running(desktop);
  if (running.bridge->state() != host::kBridgeReady) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string body =
        protocol::encode_json(protocol::control_request("bench-1", command, arguments));
    auto stream = connect_local(running.name);
    if (!stream) {
      state.SkipWithError(stream.error().message.c_str());
      break;
    }
    (void)protocol::write_control_frame(**stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                        "control request exceeds the protocol frame limit");
    auto reply = protocol::read_control_frame(**stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                              "control response frame size is invalid");
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      break;
    }
    auto value = protocol::decode_json(*reply);
    benchmark::DoNotOptimize(value);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);
}

// The bridge alone: the fixed `learn` reply needs no desktop.
void BM_ControlRoundTripLearn(benchmark::State& state) {
  AlwaysInteractive session;
  control::Desktop desktop{&session};
  round_trips(state, desktop, "learn", {});
}
BENCHMARK(BM_ControlRoundTripLearn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// `bridge status` with the platform's own session check (an X display round trip on Linux).
void BM_ControlRoundTripBridgeStatus(benchmark::State& state) {
  if (const char* display = getenv("DISPLAY"); display == nullptr || *display == 0) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  round_trips(state, control::platform_desktop(), "bridge", {"status"});
}
BENCHMARK(BM_ControlRoundTripBridgeStatus)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The floor under the figures above on this machine: the same socket and frames, answered by
// the accepting thread itself, with no hand-off to other threads. The client does what the one
// above does: it encodes its request and decodes the reply every time.
void BM_SocketEchoFloor(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
  const std::string folder = mkdtemp(pattern.data());
  const std::string name = folder + "/echo";
  auto server = create_local_server(name);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  std::jthread echo([&](std::stop_token stop) {
    for (;;) {
      auto accepted = (*server)->accept(stop);
      if (!accepted || !accepted->has_value()) return;
      auto& stream = **accepted;
      auto body = protocol::read_control_frame(*stream, protocol::MAX_CONTROL_REQUEST_BYTES, "");
      if (body) (void)protocol::write_control_frame(*stream, *body, ~0u, "");
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string body =
        protocol::encode_json(protocol::control_request("bench-1", "learn", {}));
    auto stream = connect_local(name);
    if (!stream) break;
    (void)protocol::write_control_frame(**stream, body, ~0u, "");
    auto reply = protocol::read_control_frame(**stream, ~0u, "");
    if (!reply) break;
    auto value = protocol::decode_json(*reply);
    benchmark::DoNotOptimize(value);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  echo.request_stop();
  echo.join();
  server.value().reset();
  fs::remove_all(folder);
  report_percentiles(state, micros);
}
BENCHMARK(BM_SocketEchoFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
