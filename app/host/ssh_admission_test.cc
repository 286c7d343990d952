#include "app/host/ssh_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::host {
namespace {

// Share of newcomers let in while `held` tickets are out, over many tries.
double admitted_share(AdmissionGate& gate, std::vector<AdmissionTicket>& held, std::size_t count) {
  while (gate.waiting() < count) {
    auto ticket = gate.admit(false);
    if (ticket) held.push_back(std::move(*ticket));
  }
  constexpr int kTries = 4000;
  int in = 0;
  for (int i = 0; i < kTries; ++i) {
    if (gate.admit(false)) ++in;  // its ticket goes at once
  }
  return static_cast<double>(in) / kTries;
}

TEST(AdmissionGate, NewcomersMeetDropsRisingFromTheStartToAllAtTheCap) {
  AdmissionGate gate(/*start=*/10, /*percent=*/30, /*cap=*/20, /*seed=*/7);
  std::vector<AdmissionTicket> held;
  struct Case {
    std::size_t waiting;
    double admitted;
  } cases[] = {{0, 1.0}, {9, 1.0}, {10, 0.70}, {15, 0.35}, {19, 0.07}, {20, 0.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(admitted_share(gate, held, c.waiting), c.admitted, 0.03) << c.waiting;
    EXPECT_EQ(gate.waiting(), c.waiting);
  }
  // Tickets given back make room again.
  held.resize(5);
  EXPECT_EQ(gate.waiting(), 5u);
  EXPECT_TRUE(gate.admit(false));
}

TEST(AdmissionGate, TheTunnelsOwnGetInAtTheCapAndTakeNoPlace) {
  AdmissionGate gate(/*start=*/4, /*percent=*/30, /*cap=*/4, /*seed=*/1);
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 4; ++i) {
    auto ticket = gate.admit(false);
    ASSERT_TRUE(ticket) << i;  // no early drops when they start at the cap
    held.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(gate.admit(false));
  std::vector<AdmissionTicket> own;
  for (int i = 0; i < 50; ++i) {
    auto ticket = gate.admit(true);
    ASSERT_TRUE(ticket);
    own.push_back(std::move(*ticket));
  }
  EXPECT_EQ(gate.waiting(), 4u);
  own.clear();
  held.pop_back();
  EXPECT_EQ(gate.waiting(), 3u);
  EXPECT_TRUE(gate.admit(false));
}

}  // namespace
}  // namespace tw::host
