// One control round trip in process: request encoding, the socket, dispatch on the control
// thread, reply decoding. A fresh connection each time, as the protocol has one request per
// connection. Its reference, a bare socket echo, runs in the same loop, turn about, and so does
// the same echo with the bridge's hand-off between two threads.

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
#include "base/channel.h"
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

double percentile(std::vector<double> micros, std::size_t per_hundred) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() * per_hundred / 100];
}

void report_percentiles(benchmark::State& state, const std::vector<double>& micros,
                        const std::string& prefix = "") {
  state.counters[prefix + "p50_us"] = percentile(micros, 50);
  state.counters[prefix + "p99_us"] = percentile(micros, 99);
}

// A control round trip through `name` as tesselwickctl makes one: a fresh connection, the
// request encoded, the reply decoded. Microseconds, or a negative number when it failed.
double round_trip(const std::string& name, const std::string& command,
                  const std::vector<std::string>& arguments, std::string* why = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const std::string body =
      protocol::encode_json(protocol::control_request("bench-1", command, arguments));
  auto stream = connect_local(name);
  if (!stream) {
    if (why != nullptr) *why = stream.error().message;
    return -1;
  }
  (void)protocol::write_control_frame(**stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                      "control request exceeds the protocol frame limit");
  auto reply = protocol::read_control_frame(**stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                            "control response frame size is invalid");
  if (!reply) {
    if (why != nullptr) *why = reply.error().message;
    return -1;
  }
  auto value = protocol::decode_json(*reply);
  benchmark::DoNotOptimize(value);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// The floor under the bridge's figures on this machine: the same socket and frames, answered by
// the accepting thread itself. Handed off, the accepting thread reads the request and a second
// thread writes the answer, as the bridge's control thread does: the floor of that design.
class SocketEcho {
 public:
  explicit SocketEcho(bool hand_off = false) {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    name_ = folder_ + "/echo";
    auto server = create_local_server(name_);
    if (!server) {
      error_ = server.error().message;
      return;
    }
    server_ = std::move(*server);
    auto [answers, to_answer] = make_channel<Answer>();
    if (hand_off) {
      answerer_ = std::jthread([to_answer = std::move(to_answer)]() mutable {
        while (auto answer = to_answer.receive()) answer->write();
      });
    }
    echo_ =
        std::jthread([this, hand_off, answers = std::move(answers)](std::stop_token stop) mutable {
          for (;;) {
            auto accepted = server_->accept(stop);
            if (!accepted || !accepted->has_value()) return;
            Answer answer{std::move(**accepted), {}};
            auto body = protocol::read_control_frame(*answer.stream,
                                                     protocol::MAX_CONTROL_REQUEST_BYTES, "");
            if (!body) continue;
            answer.body = std::move(*body);
            if (hand_off) {
              (void)answers.send(std::move(answer));
            } else {
              answer.write();
            }
          }
        });
  }
  ~SocketEcho() {
    if (echo_.joinable()) {
      echo_.request_stop();
      echo_.join();  // its sender goes with it, which ends the answerer
    }
    if (answerer_.joinable()) answerer_.join();
    server_.reset();
    fs::remove_all(folder_);
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  struct Answer {
    std::unique_ptr<LocalStream> stream;
    std::string body;
    void write() { (void)protocol::write_control_frame(*stream, body, ~0u, ""); }
  };

  std::string folder_;
  std::string name_;
  std::string error_;
  std::unique_ptr<LocalServer> server_;
  std::jthread answerer_;
  std::jthread echo_;
};

// The bridge alone (the fixed `learn` reply needs no desktop) against the socket echo, one round
// trip of each in turn, so that both meet the same moments of a shared, noisy machine.
void BM_ControlRoundTripVsSocketEcho(benchmark::State& state) {
  AlwaysInteractive session;
  control::Desktop desktop{&session};
  RunningBridge running(desktop);
  SocketEcho echo;
  SocketEcho handed_off(/*hand_off=*/true);
  if (running.bridge->state() != host::kBridgeReady || !echo.error().empty() ||
      !handed_off.error().empty()) {
    state.SkipWithError("the bridge or an echo did not start");
    return;
  }
  std::vector<double> ours, floor, handoff_floor;
  std::string why;
  for (auto _ : state) {
    const double a = round_trip(running.name, "learn", {}, &why);
    const double b = round_trip(echo.name(), "learn", {}, &why);
    const double c = round_trip(handed_off.name(), "learn", {}, &why);
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    ours.push_back(a);
    floor.push_back(b);
    handoff_floor.push_back(c);
  }
  report_percentiles(state, ours);
  report_percentiles(state, floor, "floor_");
  report_percentiles(state, handoff_floor, "handoff_floor_");
}
BENCHMARK(BM_ControlRoundTripVsSocketEcho)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// `bridge status` with the platform's own session check (an X display round trip on Linux).
void BM_ControlRoundTripBridgeStatus(benchmark::State& state) {
  if (const char* display = getenv("DISPLAY"); display == nullptr || *display == 0) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  RunningBridge running(control::platform_desktop());
  if (running.bridge->state() != host::kBridgeReady) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::vector<double> micros;
  std::string why;
  for (auto _ : state) {
    const double a = round_trip(running.name, "bridge", {"status"}, &why);
    if (a < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    micros.push_back(a);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ControlRoundTripBridgeStatus)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
