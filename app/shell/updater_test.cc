/*
 * Tests the updater's shell-side pieces: minisign key parsing and signature checking, semantic
 * version ordering, update manifest parsing, endpoint address rules, settings drawn from the app
 * configuration, failure-line wording, package naming, and installing a tar package into a folder.
 * Signatures come from a TestSigningKey made fresh in each test, so the checks run against new
 * random keys rather than fixed bytes. Most tests are tables whose rows carry a name, which is
 * reported through SCOPED_TRACE or a streamed message when a row fails. The install fixture gives
 * each test a new temporary folder that holds old copies of both programs.
 */
#include "app/shell/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/shell/updater_testing.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

using testing::SignatureOptions;
using testing::TestSigningKey;

// Splits the text at each line feed, replaces the line at index and rejoins with a line feed after
// every line, so the other lines of a signature file stay byte-for-byte the same.
std::string replace_line(const std::string& file, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Empty algorithm, key_id and signed_comment leave signature_file's defaults in place: "ED" or
// "Ed" chosen by prehashed, the key's own id, and the trusted comment.
SignatureOptions opts(bool prehashed, std::string algorithm = "", std::string key_id = "",
                      std::string signed_comment = "") {
  SignatureOptions options;
  options.prehashed = prehashed;
  options.algorithm = std::move(algorithm);
  options.key_id = std::move(key_id);
  options.signed_comment = std::move(signed_comment);
  return options;
}

// Returns the line at index without its line feed; index 3 of a four-line signature file is the
// base64 global signature.
std::string line_of(const std::string& file, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST(MinisignVerify, TableOfSignatures) {
  const TestSigningKey key;
  const TestSigningKey other;
  // The 100000 extra bytes make the data large, and they let the tampering case change the byte at
  // 500 well inside it.
  const std::string data = "the package bytes\n" + std::string(100000, 'x');
  auto parsed = parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(parsed) << parsed.error().message;

  // A key that is not ours but claims our key id.
  TestSigningKey impostor;
  // The impostor carries our key id, so verification passes the key-id check and fails at the
  // Ed25519 check with "the package signature is not valid".
  impostor.set_key_id(key.key_id());
  const std::string flipped_key_id = [&] {
    std::string id = key.key_id();
    // XOR with 1 flips the lowest bit of the first byte, so this id differs from ours in exactly
    // one bit.
    id[0] = static_cast<char>(id[0] ^ 1);
    return id;
  }();
  // opts(false) gives the legacy Ed form over the raw data; the default options give the
  // pre-hashed ED form.
  const std::string legacy = key.signature_file(data, opts(false));
  const std::string prehashed = key.signature_file(data);

  // A case with an empty error must verify; any other case must fail with exactly that message.
  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"legacy Ed over the data", legacy, data, ""},
      {"pre-hashed ED over BLAKE2b-512", prehashed, data, ""},
      {"CRLF line ends",
       [&] {
         std::string crlf;
         // Every line feed becomes CRLF, the last one included; split_lines drops the '\r', so
         // this file still verifies.
         for (const char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       data, ""},
      {"empty package", key.signature_file(""), "", ""},
      {"tampered package", prehashed, data.substr(0, 500) + "y" + data.substr(501),
       "the package signature is not valid"},
      {"truncated package", prehashed, data.substr(0, data.size() - 1),
       "the package signature is not valid"},
      {"legacy signature, truncated package", legacy, data.substr(0, 10),
       "the package signature is not valid"},
      {"other key's id", other.signature_file(data), data,
       "the package was signed with a different key"},
      {"our id flipped", key.signature_file(data, opts(true, "", flipped_key_id)), data,
       "the package was signed with a different key"},
      {"another key under our id", impostor.signature_file(data), data,
       "the package signature is not valid"},
      {"pre-hashed signature labelled legacy", key.signature_file(data, opts(true, "Ed")), data,
       "the package signature is not valid"},
      {"legacy signature labelled pre-hashed", key.signature_file(data, opts(false, "ED")), data,
       "the package signature is not valid"},
      {"unknown algorithm", key.signature_file(data, opts(true, "Ex")), data,
       "the signature algorithm is not supported"},
      {"trusted comment changed after signing",
       replace_line(prehashed, 2, "trusted comment: timestamp:1\tfile:other"), data,
       "the trusted comment signature is not valid"},
      {"global signature over another comment",
       key.signature_file(data, opts(true, "", "", "something else")), data,
       "the trusted comment signature is not valid"},
      {"global signature of another signature", replace_line(prehashed, 3, line_of(legacy, 3)),
       data, "the trusted comment signature is not valid"},
      {"three lines", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1), data,
       "the signature is not a minisign signature file"},
      {"no untrusted comment", replace_line(prehashed, 0, "comment: x"), data,
       "the signature is not a minisign signature file"},
      {"no trusted comment prefix", replace_line(prehashed, 2, "timestamp:1"), data,
       "the signature is not a minisign signature file"},
      {"signature line not base64", replace_line(prehashed, 1, "RUQ*"), data,
       "the signature line is malformed"},
      {"signature line too short", replace_line(prehashed, 1, testing::base64("ED12345678abc")),
       data, "the signature line is malformed"},
      {"global signature not base64", replace_line(prehashed, 3, "!!!!"), data,
       "the trusted comment signature is malformed"},
      {"empty file", "", data, "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_minisign(*parsed, c.signature, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      // ASSERT ends the test at a case that verifies when it should not, because the next line
      // reads result.error().
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(MinisignPublicKey, FileAndConfiguredForms) {
  const TestSigningKey key;
  // The configured form is base64 of the whole public-key file, and the parsed id must match the
  // key's 8 random bytes.
  auto parsed = decode_updater_public_key(key.configured_public_key());
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(std::string(parsed->key_id.begin(), parsed->key_id.end()), key.key_id());

  // The key the build carries has the configured form and length.
  const std::string configured = build_settings().updater_public_key;
  // 152 base64 characters encode a 113-byte file: a 56-byte comment line (39 prefix characters, 16
  // hex digits and a line feed), then 56 base64 characters for the 42-byte key and a line feed.
  EXPECT_EQ(configured.size(), 152u);
  auto built = decode_updater_public_key(configured);
  EXPECT_TRUE(built) << built.error().message;

  // Takes everything after the first line feed, so the "one line" case is a key line with no
  // comment line.
  const std::string key_line = key.public_key_file().substr(key.public_key_file().find('\n') + 1);
  // "short key" decodes to 12 bytes rather than 42; "not Ed25519" has the right 42 bytes but the
  // tag "Xy".
  const struct {
    std::string name;
    std::string file;
    std::string error;
  } refused[] = {
      {"one line", key_line, "the public key is not a minisign public-key file"},
      {"no comment prefix", "comment\n" + key_line,
       "the public key is not a minisign public-key file"},
      {"short key", "untrusted comment: x\n" + testing::base64("Ed1234567890") + "\n",
       "the public key line is malformed"},
      {"not Ed25519",
       "untrusted comment: x\n" + testing::base64("Xy" + std::string(40, 'k')) + "\n",
       "the public key is not an Ed25519 minisign key"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = parse_minisign_public_key(c.file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  // Input that is not base64 fails at the outer decode, before any line is parsed.
  EXPECT_FALSE(decode_updater_public_key("not base64!"));
}

TEST(UpdaterVersions, PrecedenceAgainstTheCurrentVersion) {
  // cmp dereferences parse_version's result, so every string given to it must be a valid version.
  const auto cmp = [](std::string_view a, std::string_view b) {
    return compare_versions(*parse_version(a), *parse_version(b));
  };
  // "0.3.100" above "0.3.26" shows that parts compare as numbers, not as text. Build metadata
  // "+build.7" does not count. A pre-release of 0.3.26 sorts below it, while a pre-release of
  // 0.3.27 still sorts above.
  const struct {
    const char* candidate;
    int order;  // against "0.3.26"
  } table[] = {
      {"0.3.27", 1},  {"0.4.0", 1},          {"1.0.0", 1},       {"0.3.100", 1},
      {"0.3.26", 0},  {"0.3.26+build.7", 0}, {"0.3.25", -1},     {"0.3.3", -1},
      {"0.2.99", -1}, {"0.3.26-rc.1", -1},   {"0.3.27-rc.1", 1},
  };
  for (const auto& row : table) {
    EXPECT_EQ(cmp(row.candidate, "0.3.26"), row.order) << row.candidate;
    // Swapping the arguments must negate the result exactly, so compare_versions has to return -1,
    // 0 or 1, not any sign.
    EXPECT_EQ(cmp("0.3.26", row.candidate), -row.order) << row.candidate;
  }
  // The ordered chain of the semantic versioning rules.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Only neighbours are compared. The chain requires a numeric identifier below an alphanumeric
  // one (alpha.1 < alpha.beta), numeric identifiers compared as numbers (beta.2 < beta.11), and a
  // release above its pre-releases.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(cmp(chain[i], chain[i + 1]), 0) << chain[i] << " < " << chain[i + 1];
  }
  // These rows cover too few or too many parts, a leading "v" or space, leading zeros in the core
  // or in a numeric pre-release identifier, an empty pre-release, build or identifier, a letter in
  // the core, and a 20-digit major part.
  for (const char* bad :
       {"", "0.3", "0.3.26.1", "v0.3.27", "00.3.27", "0.3.027", "0.3.27-", "0.3.27-01", "0.3.27+",
        "0.3.x", " 0.3.27", "0.3.27-a..b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdateManifest, Fields) {
  auto full = parse_update_manifest(
      R"({"version":"0.3.27","url":"https://u/p.tar","signature":"c2ln","notes":"Fixes."})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->version, "0.3.27");
  EXPECT_EQ(full->url, "https://u/p.tar");
  EXPECT_EQ(full->signature, "c2ln");
  EXPECT_EQ(full->notes, "Fixes.");
  // A null notes field is accepted and reads as no notes.
  auto bare = parse_update_manifest(
      R"({"version":"0.3.27","url":"https://u/p","signature":"s","notes":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);

  // A missing field, a value that is not text and an empty url all give the same "has no text"
  // message; notes may be absent or null, but not of another type.
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {"[]", "the update answer is not a JSON object"},
      {"{", "the update answer is not a JSON object"},
      {R"({"url":"https://u","signature":"s"})", "the update answer has no text \"version\""},
      {R"({"version":"0.3.27","signature":"s"})", "the update answer has no text \"url\""},
      {R"({"version":"0.3.27","url":"https://u","signature":7})",
       "the update answer has no text \"signature\""},
      {R"({"version":"0.3.27","url":"","signature":"s"})", "the update answer has no text \"url\""},
      {R"({"version":"0.3.27","url":"https://u","signature":"s","notes":1})",
       "the update answer's \"notes\" is not a text"},
      {R"({"version":"latest","url":"https://u","signature":"s"})",
       "the update answer's version \"latest\" is not a semantic version"},
  };
  for (const auto& row : refused) {
    auto result = parse_update_manifest(row.body);
    ASSERT_FALSE(result) << row.body;
    EXPECT_EQ(result.error().message, row.error);
  }
}

TEST(UpdateAddress, HttpsOnlyExceptLoopbackInDevelopment) {
  const struct {
    const char* url;
    bool release;
    bool development;
  } table[] = {
      {"https://api.tesselwick.com/vorra/updater", true, true},
      {"https://127.0.0.1:8443/p.tar", true, true},
      {"http://127.0.0.1:42337/vorra/updater", false, true},
      {"http://localhost:42337/vorra/updater", false, true},
      {"http://[::1]:42337/vorra/updater", false, true},
      {"http://api.tesselwick.com/vorra/updater", false, false},
      {"http://127.0.0.1.example.com/p", false, false},
      {"http://10.0.0.1/p", false, false},
      {"ftp://127.0.0.1/p", false, false},
      {"file:///tmp/p", false, false},
      {"not a url", false, false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(check_update_address(row.url, false).ok(), row.release) << row.url;
    EXPECT_EQ(check_update_address(row.url, true).ok(), row.development) << row.url;
  }
}

TEST(UpdaterSettings, FromTheConfiguration) {
  const TestSigningKey key;
  runtime::AppConfig config;
  config.identifier = std::string(kReleaseIdentifier);
  config.version = "0.3.26";
  // A valid configuration: exactly one endpoint, the key in its configured base64 form, and a
  // Windows install mode.
  config.plugins = {{"updater",
                     {{"endpoints", {"https://api.tesselwick.com/vorra/updater"}},
                      {"pubkey", key.configured_public_key()},
                      {"windows", {{"installMode", "quiet"}}}}}};
  auto settings = updater_settings(config);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->endpoint, "https://api.tesselwick.com/vorra/updater");
  EXPECT_EQ(settings->install_mode, "quiet");
  EXPECT_EQ(settings->current_version, "0.3.26");
  EXPECT_FALSE(settings->development);

  // Each change breaks one rule on a copy of the valid configuration, so each failure comes from
  // that single change; every message must carry the same prefix.
  const std::vector<std::pair<std::string, std::function<void(runtime::AppConfig&)>>> broken = {
      {"two endpoints",
       [](runtime::AppConfig& c) { c.plugins["updater"]["endpoints"].push_back("https://b/"); }},
      {"plain HTTP in a release build",
       [](runtime::AppConfig& c) {
         c.plugins["updater"]["endpoints"][0] = "http://127.0.0.1/vorra/updater";
       }},
      {"bad key", [](runtime::AppConfig& c) { c.plugins["updater"]["pubkey"] = "AAAA"; }},
      {"bad install mode",
       [](runtime::AppConfig& c) { c.plugins["updater"]["windows"]["installMode"] = "loud"; }},
      {"no updater entry",
       [](runtime::AppConfig& c) { c.plugins = nlohmann::ordered_json::object(); }},
  };
  for (const auto& [name, change] : broken) {
    runtime::AppConfig copy = config;
    change(copy);
    auto result = updater_settings(copy);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().message.starts_with("The updater configuration is invalid: "))
        << name;
  }
  // With the development identifier, the plain-HTTP loopback endpoint that the release build
  // refused is accepted.
  config.identifier = std::string(kDevelopmentIdentifier);
  config.plugins["updater"]["endpoints"][0] = "http://127.0.0.1:42337/vorra/updater";
  auto development = updater_settings(config);
  ASSERT_TRUE(development) << development.error().message;
  EXPECT_TRUE(development->development);
}

TEST(UpdateFailureLine, NamesTheStepAndTheCause) {
  // Each known leading phrase becomes a sentence that names Tesselwick and the step. A message
  // with another beginning, such as the configuration error, is kept whole after "Tesselwick could
  // not update: ".
  const struct {
    const char* page;
    const char* line;
  } table[] = {
      {"Could not check for updates: the update answer is not a JSON object",
       "Tesselwick could not check for updates: the update answer is not a JSON object"},
      {"Could not download the update: the answer had no body",
       "Tesselwick could not download the update: the answer had no body"},
      {"The update was refused: the package signature is not valid.",
       "Tesselwick refused the update: the package signature is not valid."},
      {"Could not install the update: the package holds no tesselwick_app.",
       "Tesselwick could not install the update: the package holds no tesselwick_app."},
      {"The updater configuration is invalid: it needs exactly one endpoint.",
       "Tesselwick could not update: The updater configuration is invalid: it needs exactly one "
       "endpoint."},
  };
  for (const auto& row : table) {
    EXPECT_EQ(update_failure_line(make_error(row.page)), row.line);
  }
}

TEST(UpdatePackageName, LastPathSegment) {
  // The name is the last path segment with the query and fragment removed; an empty or missing
  // path gives "package".
  EXPECT_EQ(package_file_name("https://h/a/b/Tesselwick_0.3.27_x64.msi?sig=1#x"),
            "Tesselwick_0.3.27_x64.msi");
  EXPECT_EQ(package_file_name("https://h/"), "package");
  EXPECT_EQ(package_file_name("https://h"), "package");
}

class UpdateInstall : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-updater-install"};
  void SetUp() override {
    folder_ = temp_.path();
    write("tesselwick_app", "old program");
    write("tesselwickctl", "old client");
    // install_update writes into settings_.install_directory, so each test works only inside its
    // own temporary folder.
    settings_.install_directory = folder_;
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(folder_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names are sorted so that comparisons do not depend on directory order; any extra file left
  // in the folder shows up here.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path folder_;
  UpdaterSettings settings_;
};

TEST_F(UpdateInstall, ReplacesBothProgramsAsExecutables) {
  // The "./" prefix must be accepted, and the 70000-byte entry spans several 512-byte blocks plus
  // padding.
  const auto package = testing::make_tar(
      {{"./tesselwick_app", "new program"}, {"tesselwickctl", std::string(70000, 'c')}});
  auto outcome = install_update(settings_, {}, package);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, InstallOutcome::kInstalled);
  EXPECT_EQ(read("tesselwick_app"), "new program");
  EXPECT_EQ(read("tesselwickctl"), std::string(70000, 'c'));
  EXPECT_EQ(names(), (std::vector<std::string>{"tesselwick_app", "tesselwickctl"}));
  const auto permissions = std::filesystem::status(folder_ / "tesselwick_app").permissions();
  // The installed program must be executable by its owner, not just hold the new bytes.
  EXPECT_EQ(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);
}

TEST_F(UpdateInstall, CarriesTheProcessSupervisorBesideTheProgram) {
  write("tesselwick_supervisor", "old supervisor");
  const auto package = testing::make_tar(
      {{"tesselwick_app", "new program"}, {"tesselwick_supervisor", "new supervisor"}});
  auto outcome = install_update(settings_, {}, package);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(read("tesselwick_supervisor"), "new supervisor");
  // A program the package does not carry keeps its installed file.
  EXPECT_EQ(read("tesselwickctl"), "old client");
  const auto permissions = std::filesystem::status(folder_ / "tesselwick_supervisor").permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);
}

TEST_F(UpdateInstall, RefusedArchivesChangeNothing) {
  const std::string good = testing::make_tar({{"tesselwick_app", "new"}});
  std::string bad_checksum = good;
  // Changing the first byte of the name breaks the header checksum, so this archive is refused as
  // damaged rather than for its name.
  bad_checksum[0] = 'X';
  // For every refusal, both old files and nothing else must remain. "not an archive" is 20 bytes,
  // less than one 512-byte header, hence "cut short"; type '2' marks a symbolic link.
  const struct {
    std::string name;
    std::string archive;
    std::string error;
  } table[] = {
      {"escaping name", testing::make_tar({{"tesselwick_app", "n"}, {"../evil", "x"}}),
       "the package holds an unexpected file ../evil"},
      {"other file", testing::make_tar({{"tesselwick_app", "n"}, {"libfoo.so", "x"}}),
       "the package holds an unexpected file libfoo.so"},
      {"symbolic link", testing::make_tar({{"tesselwick_app", "", '2'}}),
       "the package holds tesselwick_app, which is not a plain file"},
      {"no program", testing::make_tar({{"tesselwickctl", "c"}}),
       "the package holds no tesselwick_app"},
      {"twice", testing::make_tar({{"tesselwick_app", "a"}, {"tesselwick_app", "b"}}),
       "the package holds tesselwick_app twice"},
      {"cut short", good.substr(0, 700), "the package archive is cut short"},
      {"damaged header", bad_checksum, "the package archive is damaged"},
      {"not an archive", "MZ this is not a tar", "the package archive is cut short"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto outcome = install_update(settings_, {}, row.archive);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Could not install the update: " + row.error + ".");
    EXPECT_EQ(read("tesselwick_app"), "old program");
    EXPECT_EQ(read("tesselwickctl"), "old client");
    EXPECT_EQ(names(), (std::vector<std::string>{"tesselwick_app", "tesselwickctl"}));
  }
}

TEST_F(UpdateInstall, UnwritableFolderLeavesTheProgramsAlone) {
  // Root ignores the folder's permission bits, so the install would succeed and the test would
  // show nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Read and execute without write: files can be read, but none can be created, replaced or
  // removed.
  std::filesystem::permissions(
      folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto outcome = install_update(settings_, {}, testing::make_tar({{"tesselwick_app", "new"}}));
  // Permissions are restored before any assertion, because a failing ASSERT returns early and the
  // temporary folder must still be removable.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(read("tesselwick_app"), "old program");
}

}  // namespace
}  // namespace tw::shell
