/*
 * Checks login decisions against an authorised key set. check_login_key accepts only the exact
 * user together with a key's bare base64 text held in the set. LoginGate answers unsigned key
 * queries without counting them, counts refused requests, and disconnects once kMaxAuthRefusals
 * refusals have been counted.
 */
#include "app/host/ssh_login.h"

#include <gtest/gtest.h>

namespace tw::host {
namespace {

constexpr const char* kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIFQ2x3ay1g3U4bJq3E3kQ4h0yFjVwqVJc2C0o7v5s2Rz";

TEST(CheckLoginKey, OnlyTheExactUserWithAKeyOfTheSet) {
  AuthorizedKeySet keys;
  EXPECT_FALSE(check_login_key("tesselwick", kKey, keys));  // empty set
  // The set is filled only after the empty-set check, so the first refusal cannot come from a key
  // mismatch.
  replace_authorized_keys(keys, {kKey, std::string("ssh-ed25519 ") + "AAAAother"});
  struct Case {
    const char* user;
    std::string key;
    bool accepted;
  } cases[] = {
      {"tesselwick", kKey, true},
      {"Tesselwick", kKey, false},
      {"tesselwick ", kKey, false},
      {"tesselwic", kKey, false},
      {"", kKey, false},
      {"tesselwick", std::string(kKey) + "=", false},
      {"tesselwick", std::string(kKey).substr(1), false},
      // An entry holding a whole line matches neither its base64 field nor the line.
      {"tesselwick", "AAAAother", false},
  };
  // Each rejected case differs from the accepted pair by letter case, a trailing space, a missing
  // letter, an empty user, or a key with one character added or removed.
  for (const auto& c : cases) {
    EXPECT_EQ(check_login_key(c.user, c.key, keys), c.accepted) << c.user << " " << c.key;
  }
  // Replacing with an empty list drops every earlier key, so the pair accepted above is refused
  // again.
  replace_authorized_keys(keys, {});
  EXPECT_FALSE(check_login_key("tesselwick", kKey, keys));
}

TEST(LoginGate, QueriesAreAcceptableAndTheEleventhRequestDisconnects) {
  AuthorizedKeySet keys;
  replace_authorized_keys(keys, {kKey});
  LoginGate gate(keys);
  // A query is answered acceptable even for an unknown user with an empty key.
  EXPECT_EQ(gate.answer(AuthRequest::kPublicKeyQuery, "anyone", ""), AuthAnswer::kKeyAcceptable);
  const AuthRequest refused[] = {AuthRequest::kOtherMethod, AuthRequest::kPublicKeyBadSignature,
                                 AuthRequest::kCertificateSigned};
  // Each pass sends one refusal, cycling through the three refused kinds, then one query. After
  // the last refusal, counted as 10 below, that query already gets kDisconnect instead of
  // kKeyAcceptable.
  for (int i = 0; i < kMaxAuthRefusals; ++i) {
    EXPECT_EQ(gate.answer(refused[i % 3], "tesselwick", kKey), AuthAnswer::kRefuse) << i;
    // Unsigned queries in between are answered and not counted.
    EXPECT_EQ(gate.answer(AuthRequest::kPublicKeyQuery, "tesselwick", kKey),
              i + 1 < kMaxAuthRefusals ? AuthAnswer::kKeyAcceptable : AuthAnswer::kDisconnect);
  }
  EXPECT_EQ(gate.refusals(), 10);
  // Once the limit is reached, even a signed request from the exact user with the authorised key
  // is answered with a disconnect.
  EXPECT_EQ(gate.answer(AuthRequest::kPublicKeySigned, "tesselwick", kKey),
            AuthAnswer::kDisconnect);
}

TEST(LoginGate, ASignedAuthorisedKeyIsAcceptedAfterRefusals) {
  AuthorizedKeySet keys;
  replace_authorized_keys(keys, {kKey});
  LoginGate gate(keys);
  // One refusal and a wrong-case user still leave the gate open for the exact user with a signed
  // authorised key.
  EXPECT_EQ(gate.answer(AuthRequest::kOtherMethod, "tesselwick", ""), AuthAnswer::kRefuse);
  EXPECT_EQ(gate.answer(AuthRequest::kPublicKeySigned, "Tesselwick", kKey), AuthAnswer::kRefuse);
  EXPECT_EQ(gate.answer(AuthRequest::kPublicKeySigned, "tesselwick", kKey), AuthAnswer::kAccept);
  // Pins the disconnect text and the delay before each refusal is sent.
  EXPECT_EQ(kTooManyAuthAttemptsText, "Too many authentication attempts");
  EXPECT_EQ(kAuthRefusalDelay, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tw::host
