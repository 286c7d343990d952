// End to end: the updater's commands against a local update server (real sockets, HTTP and
// HTTPS with a test CA), a signing key made for this run, and an installed program in a
// temporary folder that the update replaces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/platform/process.h"
#include "app/runtime/components.h"
#include "app/runtime/invoke.h"
#include "app/runtime/plugins.h"
#include "app/shell/config.h"
#include "app/shell/updater_component.h"
#include "app/shell/updater_testing.h"
#include "tests/support/resident_memory_linux.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Upper bound on how long a command or a bridge call may take to answer. invoke_once and
// PageLoop::run_until_answered both use it before treating the call as never answered, so a hang
// fails the test instead of blocking it.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// Creates any missing parent folders first, so nested names such as "files/tesselwick-0.3.27.tar"
// can be written in one call. The stream truncates an existing file, and binary mode writes the
// bytes unchanged. A failed write is not reported.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Returns the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// update_server.py in a folder of its own; ends when the test closes its standard input.
class UpdateServer {
 public:
  // Starts update_server.py on the temporary folder. With tls, it first runs the CA script into
  // folder/tls and passes the server certificate and key as extra arguments. The constructor then
  // blocks on the server's first output line. It reads stdout one byte at a time up to the newline
  // and closes the pipe, because only the port line is needed. folder_ can use temp_.path() here
  // because temp_ is declared, and so constructed, before folder_.
  explicit UpdateServer(bool tls = false) : folder_(temp_.path()) {
    ProcessOptions options;
    options.program = "python3";
    options.arguments = {TW_UPDATER_E2E_DIR "/update_server.py", folder_.string()};
    if (tls) {
      ProcessOptions ca;
      ca.program = "sh";
      ca.arguments = {TW_TEST_CA_SCRIPT, (folder_ / "tls").string()};
      auto made = run_process(ca);
      // A missing result and a nonzero exit both mean the certificate files are absent, so the
      // server is never started.
      if (!made || made->exit_code != 0) throw std::runtime_error("test CA not made");
      options.arguments.push_back((folder_ / "tls" / "server.pem").string());
      options.arguments.push_back((folder_ / "tls" / "server.key").string());
    }
    // stdin is piped and kept open: closing it in the destructor is what tells the server to end.
    // stdout is piped only to read the port line. stderr is not piped.
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = false;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().message);
    process_ = std::move(*spawned);
    stdin_ = process_.take_stdin();
    const int out = process_.take_stdout();
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    // Both numbers are required. For example, "PORTS 40123 40124" sets http_port_ to 40123 and
    // https_port_ to 40124. If the server died before printing, the line is empty and the throw
    // reports that.
    if (std::sscanf(line.c_str(), "PORTS %d %d", &http_port_, &https_port_) != 2) {
      throw std::runtime_error("update server did not start: " + line);
    }
  }
  // Closes stdin so the script ends, then waits for the process. The exit status is ignored.
  ~UpdateServer() {
    ::close(stdin_);
    (void)process_.wait();
  }

  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  // Only meaningful for a server built with tls, whose CA script wrote the tls folder.
  std::string ca_file() const { return (folder_ / "tls" / "ca.pem").string(); }

  // Files in the folder are what the server serves. The tests also drop empty flag files here,
  // such as "hang", "no-length" and "truncate", and their presence changes how the server answers.
  void put(const std::string& name, std::string_view content) {
    write_file(folder_ / name, content);
  }
  void remove(const std::string& name) { fs::remove(folder_ / name); }
  // One entry per logged request path, in order. The log covers the server's whole life, and each
  // fixture test gets a fresh server. With no log file the list is empty, which
  // ArgumentsAreChecked relies on to show no request was made.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Must stay declared before folder_, which the constructor initialises from it.
  tw::testing::TempDir temp_{"tw-update-server"};
  fs::path folder_;
  Process process_;
  int stdin_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// The default error "no answer" makes an Answer returned after a timeout fail any result check.
// events_before_answer is the event count at the moment the answer came; comparing it with
// events.size() shows whether any event arrived after the answer.
struct Answer {
  Result<Json> result = make_error("no answer");
  std::vector<Json> events;
  std::size_t events_before_answer = 0;
  // What the program wrote on standard error while the command ran.
  std::string errors;
};

// Runs one command and waits for its answer. Answer and mutex sit in a shared_ptr because the
// callbacks may run on another thread and may still fire after this function has given up waiting.
// The move-only promise is wrapped in a shared_ptr so the answer lambda stays copyable.
Answer invoke_once(UpdaterComponent& component, const std::string& command,
                   const nlohmann::json& args) {
  auto shared = std::make_shared<std::pair<std::mutex, Answer>>();
  std::promise<void> done;
  auto answered = done.get_future();
  const bool handled = component.invoke(
      command, args,
      [shared](std::uint64_t channel, Json message) {
        // Events only come through the channel that kChannel names. A different id means the
        // component routed the event wrongly.
        EXPECT_EQ(channel, 7u);
        std::lock_guard lock(shared->first);
        shared->second.events.push_back(std::move(message));
      },
      [shared, done = std::make_shared<std::promise<void>>(std::move(done))](Result<Json> result) {
        {
          std::lock_guard lock(shared->first);
          shared->second.result = std::move(result);
          // Taken under the same lock as the event pushes, so the count is exact at the moment of
          // the answer.
          shared->second.events_before_answer = shared->second.events.size();
        }
        done->set_value();
      });
  // false means the component does not know the command. The wait below then times out.
  EXPECT_TRUE(handled) << command;
  // On a timeout the default Answer is returned, and its "no answer" error fails the caller's
  // result check.
  if (answered.wait_for(kAnswerWait) != std::future_status::ready) {
    ADD_FAILURE() << command << " was never answered";
    return {};
  }
  // Copies under the lock, since an event could still be appended by the component's thread.
  std::lock_guard lock(shared->first);
  return shared->second;
}

// One command through the component, as the page's bridge would make it.
Answer invoke(UpdaterComponent& component, const std::string& command, const nlohmann::json& args) {
  ::testing::internal::CaptureStderr();
  // Stderr capture is wrapped around exactly one command, so errors holds only what that command
  // printed.
  Answer answer = invoke_once(component, command, args);
  answer.errors = ::testing::internal::GetCapturedStderr();
  return answer;
}

// The argument form of a channel with id 7, the id invoke_once expects on every event.
const nlohmann::json kChannel = {{"__channel__", 7}};

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  // Installs old shell scripts for the program and its client, with owner read, write and execute
  // so run_installed can start them. It also builds the package tar holding the new versions of
  // both. The new program's padding comes after its exit, so the shell never reads it.
  void SetUp() override {
    install_ = installed_.path();
    write_file(install_ / "tesselwick_app", kOldProgram);
    write_file(install_ / "tesselwickctl", kOldClient);
    fs::permissions(install_ / "tesselwick_app", fs::perms::owner_all);
    fs::permissions(install_ / "tesselwickctl", fs::perms::owner_all);
    // The new program reports its version; its size makes the download arrive in many pieces.
    new_program_ = "#!/bin/sh\necho 0.3.27\nexit 0\n" + std::string(300000, '#') + "\n";
    package_ = testing::make_tar(
        {{"tesselwick_app", new_program_}, {"tesselwickctl", "#!/bin/sh\necho client 0.3.27\n"}});
  }

  // The updater of an application built with this identifier and endpoint.
  UpdaterSettings settings_for(const std::string& identifier, const std::string& endpoint) {
    // Fields in order: identifier, two empty addresses, update endpoint, and the public key of
    // key_. The context is built with no embedded assets and current version 0.3.26.
    // install_directory is redirected to the temporary folder, so an update replaces those files
    // and not the running program.
    BuildSettings build{identifier, "", "", endpoint, key_.configured_public_key()};
    auto context = build_app_context(runtime::EmbeddedAssets{}, build, "0.3.26");
    EXPECT_TRUE(context) << context.error().message;
    auto settings = updater_settings(context->config);
    EXPECT_TRUE(settings) << settings.error().message;
    settings->install_directory = install_;
    return *settings;
  }
  // A development build that talks to the local server over plain HTTP.
  UpdaterSettings development_settings() {
    return settings_for(std::string(kDevelopmentIdentifier),
                        server_.http_base() + "/vorra/updater");
  }

  // Serves the given bytes as the package and a manifest pointing at it under base. The signature
  // may belong to a different file or key, which is how the refusal tests get their cases. check
  // reports the notes back as-is.
  void offer(UpdateServer& server, const std::string& base, const std::string& served,
             const std::string& signature_file) {
    server.put("files/tesselwick-0.3.27.tar", served);
    server.put("manifest.json", Json{{"version", "0.3.27"},
                                     {"url", base + "/files/tesselwick-0.3.27.tar"},
                                     {"signature", testing::base64(signature_file)},
                                     {"notes", "Faster start."}}
                                    .dump());
  }

  // A failed or not-yet-installed update must leave both files byte-identical and no other entry,
  // such as a partial download or backup, in the folder. The names are sorted because directory
  // iteration order is unspecified.
  void expect_untouched() {
    EXPECT_EQ(read_file(install_ / "tesselwick_app"), kOldProgram);
    EXPECT_EQ(read_file(install_ / "tesselwickctl"), kOldClient);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tesselwick_app", "tesselwickctl"}));
  }

  // What the installed program prints when it is started (the restart).
  std::string run_installed() {
    ProcessOptions options;
    options.program = (install_ / "tesselwick_app").string();
    auto output = run_process(options);
    EXPECT_TRUE(output) << output.error().message;
    return output ? output->out : "";
  }

  static constexpr std::string_view kOldProgram = "#!/bin/sh\necho 0.3.26\n";
  static constexpr std::string_view kOldClient = "#!/bin/sh\necho client 0.3.26\n";
  // Constructed fresh for each test, so requests() and flag files never carry over between tests.
  UpdateServer server_;
  testing::TestSigningKey key_;
  // A second key whose signatures the updater must refuse as signed with a different key.
  testing::TestSigningKey other_key_;
  tw::testing::TempDir installed_{"tw-installed"};
  fs::path install_;
  std::string new_program_;
  std::string package_;
};

// The page's progress for each event, computed as the Settings tab computes it.
std::vector<double> page_progress(const std::vector<Json>& events) {
  std::vector<double> progress;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  for (const auto& event : events) {
    if (event["event"] == "Started") {
      total = event["data"]["contentLength"].is_null()
                  ? 0
                  : event["data"]["contentLength"].get<std::uint64_t>();
      progress.push_back(0);
    } else if (event["event"] == "Progress") {
      received += event["data"]["chunkLength"].get<std::uint64_t>();
      progress.push_back(total > 0 ? std::min(static_cast<double>(received) / total, 1.0) : 0);
    }
  }
  return progress;
}

// Four checks that must all answer null, print nothing, and leave the install alone. The cases are
// no manifest, the same version, an older one, and the same version with build metadata.
TEST_F(UpdaterEndToEnd, NoUpdateAnswersNull) {
  UpdaterComponent updater(development_settings());
  // No content, the same version, an older one: each is "no update" (the page's ready state).
  for (const char* version : {"", "0.3.26", "0.3.25", "0.3.26+rebuild"}) {
    SCOPED_TRACE(version);
    // The empty entry stands for "no manifest", so the file is removed and not written.
    if (*version == '\0') {
      server_.remove("manifest.json");
    } else {
      server_.put("manifest.json", Json{{"version", version},
                                        {"url", server_.http_base() + "/files/x.tar"},
                                        {"signature", "c2ln"}}
                                       .dump());
    }
    auto answer = invoke(updater, "check", nlohmann::json::object());
    ASSERT_TRUE(answer.result) << answer.result.error().message;
    EXPECT_TRUE(answer.result->is_null());
    EXPECT_EQ(answer.errors, "");
  }
  // Exactly one request per check, all to the endpoint. A null answer means no package address was
  // ever fetched.
  EXPECT_EQ(server_.requests(), std::vector<std::string>(4, "/vorra/updater"));
  expect_untouched();
}

// The whole successful path: check, then download, verify and install in one command. After that,
// the installed file is the new program and running it prints the new version.
TEST_F(UpdaterEndToEnd, UpdateIsDownloadedVerifiedInstalledAndTheNewProgramRuns) {
  UpdaterComponent updater(development_settings());
  offer(server_, server_.http_base(), package_, key_.signature_file(package_));

  auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check.result) << check.result.error().message;
  ASSERT_TRUE(check.result->is_object());
  // The comparison is by dump of an ordered_json, so key order (rid, version, currentVersion,
  // notes) is checked too. rid is copied from the answer because its value is not fixed here.
  EXPECT_EQ(check.result->dump(), Json({{"rid", (*check.result)["rid"]},
                                        {"version", "0.3.27"},
                                        {"currentVersion", "0.3.26"},
                                        {"notes", "Faster start."}})
                                      .dump());

  auto installed = invoke(updater, "download_and_install",
                          {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
  ASSERT_TRUE(installed.result) << installed.result.error().message;
  EXPECT_TRUE(installed.result->is_null());
  EXPECT_EQ(check.errors + installed.errors, "");

  // Started with the length, pieces adding up to it, Finished; all before the answer.
  const auto& events = installed.events;
  // At least four events means Started, two or more Progress and Finished. Equal counts show that
  // none of them came after the answer.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(installed.events_before_answer, events.size());
  EXPECT_EQ(events.front().dump(),
            Json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}).dump());
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  // Every event between the first and last is Progress with exactly the keys event and data, and
  // their chunk lengths sum to the package size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress") << events[i].dump();
    ASSERT_EQ(events[i].size(), 2u);
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, package_.size());
  const auto progress = page_progress(events);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // More than one value strictly between 0 and 1 shows the page would see the bar move in steps.
  // The padded program is what makes the download arrive in several pieces.
  EXPECT_GT(
      std::count_if(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 1; }), 1);
  EXPECT_EQ(progress.back(), 1.0);

  EXPECT_EQ(read_file(install_ / "tesselwick_app"), new_program_);
  EXPECT_EQ(run_installed(), "0.3.27\n");
  // The update is used up.
  auto again = invoke(updater, "download_and_install",
                      {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message,
            "The update " + (*check.result)["rid"].dump() + " is unknown.");
}

// Each row serves a package and signature that must be refused, and the install folder must stay
// as it was. The impostor shares key_'s key id but not its key, so the result is "not valid" and
// not "different key". The tampered package flips one bit in the middle byte. The stray package is
// validly signed but holds a file the install does not accept.
TEST_F(UpdaterEndToEnd, RefusedPackagesLeaveTheInstalledProgram) {
  testing::TestSigningKey other;
  testing::TestSigningKey impostor;
  impostor.set_key_id(key_.key_id());
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 1;
  const std::string stray =
      testing::make_tar({{"tesselwick_app", new_program_}, {"notes.txt", "hello"}});
  // The truncated case is matched only up to this prefix, because the transport's wording of the
  // cause follows it.
  const std::string truncated =
      "request to " + server_.http_base() + "/files/tesselwick-0.3.27.tar failed: ";

  // Each failure is one line on standard error, naming the step and its cause.
  const struct {
    std::string name;
    std::string served;
    std::string signature;
    std::string flag;
    std::string error_start;
    std::string line_start;
    // Whether the event list ends in Finished. Only the truncated download is cut short. The
    // signature and install refusals happen after the full download.
    bool finished;
  } table[] = {
      {"wrong signature", package_, impostor.signature_file(package_), "",
       "The update was refused: the package signature is not valid.",
       "Tesselwick refused the update: the package signature is not valid.\n", true},
      {"wrong key id", package_, other.signature_file(package_), "",
       "The update was refused: the package was signed with a different key.",
       "Tesselwick refused the update: the package was signed with a different key.\n", true},
      {"tampered file", tampered, key_.signature_file(package_), "",
       "The update was refused: the package signature is not valid.",
       "Tesselwick refused the update: the package signature is not valid.\n", true},
      {"truncated download", package_, key_.signature_file(package_), "truncate",
       "Could not download the update: " + truncated,
       "Tesselwick could not download the update: " + truncated, false},
      {"legacy signature of another file", package_,
       key_.signature_file(tampered,
                           [] {
                             // A signature over the whole file, not over a prehash, and of the
                             // tampered bytes rather than the package served, so it must still be
                             // refused as not valid.
                             testing::SignatureOptions legacy;
                             legacy.prehashed = false;
                             return legacy;
                           }()),
       "", "The update was refused: the package signature is not valid.",
       "Tesselwick refused the update: the package signature is not valid.\n", true},
      {"signed package the install refuses", stray, key_.signature_file(stray), "",
       "Could not install the update: the package holds an unexpected file notes.txt.",
       "Tesselwick could not install the update: the package holds an unexpected file "
       "notes.txt.\n",
       true},
  };
  // A new component per row, so no rid or downloaded package carries over. A row's flag file is
  // put before the check and removed at the end of the row.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    UpdaterComponent updater(development_settings());
    offer(server_, server_.http_base(), row.served, row.signature);
    // The flag must be in place before the download, since the server reads it when answering.
    if (!row.flag.empty()) server_.put(row.flag, "");
    auto check = invoke(updater, "check", nlohmann::json::object());
    ASSERT_TRUE(check.result) << check.result.error().message;
    auto installed = invoke(updater, "download_and_install",
                            {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
    ASSERT_FALSE(installed.result);
    EXPECT_TRUE(installed.result.error().message.starts_with(row.error_start))
        << installed.result.error().message;
    EXPECT_TRUE(installed.errors.starts_with(row.line_start)) << installed.errors;
    // Exactly one newline means the failure is reported as a single line.
    EXPECT_EQ(std::count(installed.errors.begin(), installed.errors.end(), '\n'), 1)
        << installed.errors;
    ASSERT_FALSE(installed.events.empty());
    EXPECT_EQ(installed.events.front()["event"], "Started");
    // Every row downloads at least far enough to emit Started. Finished appears only where the
    // download completed.
    EXPECT_EQ(installed.events.back()["event"] == "Finished", row.finished);
    expect_untouched();
    EXPECT_EQ(run_installed(), "0.3.26\n");
    if (!row.flag.empty()) server_.remove(row.flag);
  }
}

// The "hang" flag makes the endpoint never answer. With a 1.5 second check limit, the check must
// end with a timeout error in both the answer and stderr, not wait forever.
TEST_F(UpdaterEndToEnd, HungEndpointEndsTheCheckWithAnError) {
  auto settings = development_settings();
  settings.check_timeout = std::chrono::milliseconds(1500);
  UpdaterComponent updater(settings);
  server_.put("hang", "");
  auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_FALSE(check.result);
  EXPECT_TRUE(check.result.error().message.starts_with(
      "Could not check for updates: request to " + server_.http_base() +
      "/vorra/updater failed: Operation timed out after"))
      << check.result.error().message;
  EXPECT_TRUE(check.errors.starts_with("Tesselwick could not check for updates: request to " +
                                       server_.http_base() +
                                       "/vorra/updater failed: Operation timed out after"))
      << check.errors;
  expect_untouched();
}

// Two check failures and one download failure. Each has the same text in the answer and on stderr,
// apart from the leading words and the trailing newline.
TEST_F(UpdaterEndToEnd, FailedAnswersEndInAnError) {
  // An endpoint that is not there, and an answer that is not the update format.
  UpdaterComponent missing(settings_for(std::string(kDevelopmentIdentifier),
                                        server_.http_base() + "/vorra/updater/none"));
  auto check = invoke(missing, "check", nlohmann::json::object());
  ASSERT_FALSE(check.result);
  EXPECT_EQ(check.result.error().message,
            "Could not check for updates: the service answered HTTP status 404 (Not Found) for " +
                server_.http_base() + "/vorra/updater/none");
  EXPECT_EQ(check.errors,
            "Tesselwick could not check for updates: the service answered HTTP status 404 (Not "
            "Found) for " +
                server_.http_base() + "/vorra/updater/none\n");

  UpdaterComponent updater(development_settings());
  // A manifest with a version but no url is a format error, not "no update".
  server_.put("manifest.json", R"({"version":"0.3.27"})");
  check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_FALSE(check.result);
  EXPECT_EQ(check.result.error().message,
            "Could not check for updates: the update answer has no text \"url\"");
  EXPECT_EQ(check.errors,
            "Tesselwick could not check for updates: the update answer has no text \"url\"\n");

  // A package address that is not there.
  offer(server_, server_.http_base(), package_, key_.signature_file(package_));
  // check still succeeds without the package, since it does not fetch it. Only the download sees
  // the 404, and it emits no events, not even Started.
  server_.remove("files/tesselwick-0.3.27.tar");
  check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check.result) << check.result.error().message;
  auto installed = invoke(updater, "download_and_install",
                          {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
  ASSERT_FALSE(installed.result);
  EXPECT_EQ(installed.result.error().message,
            "Could not download the update: the service answered HTTP status 404 (Not Found) for " +
                server_.http_base() + "/files/tesselwick-0.3.27.tar");
  EXPECT_EQ(installed.errors,
            "Tesselwick could not download the update: the service answered HTTP status 404 (Not "
            "Found) for " +
                server_.http_base() + "/files/tesselwick-0.3.27.tar\n");
  EXPECT_TRUE(installed.events.empty());
  expect_untouched();
}

// Calls download_update directly with a one-second stall limit, against the endpoint path with
// "hang" set, so no byte ever arrives. The first handler stands for the start notice and must
// never fire. The error must name the transfer as too slow.
TEST_F(UpdaterEndToEnd, StalledDownloadIsAbandoned) {
  auto settings = development_settings();
  settings.download_stall_timeout = std::chrono::milliseconds(1000);
  // A package address that never sends a byte.
  server_.put("hang", "");
  // The fields are version, package address (the hung endpoint), signature, and an empty last
  // member. The signature is never reached, because the download fails first.
  const UpdateManifest manifest{"0.3.27", server_.http_base() + "/vorra/updater", "c2ln", {}};
  bool started = false;
  auto result = download_update(settings, manifest, {[&](auto) { started = true; }, {}, {}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Operation too slow"), std::string::npos)
      << result.error().message;
  EXPECT_FALSE(started);
  expect_untouched();
}

// A buffer that doubles holds up to twice the package; this one its own size, plus at most one
// growth step when the server does not say how long the package is.
TEST_F(UpdaterEndToEnd, ThePackageIsHeldInAboutItsOwnSize) {
  // 5 MiB plus one byte, filled with a repeating pattern. With a length the buffer must be exactly
  // 5,242,881 bytes. Without one, it must fall between 5,242,881 and 6,291,457 bytes, which allows
  // one 1 MiB step.
  std::string package(5 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 251);
  server_.put("files/large.tar", package);
  const UpdateManifest manifest{"0.3.27", server_.http_base() + "/files/large.tar", "c2ln", {}};
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a length" : "without a length");
    // The flag stays for the rest of the loop, so only the second pass gets a response without a
    // length.
    if (!announced) server_.put("no-length", "");
    auto downloaded = download_update(development_settings(), manifest, {});
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(downloaded->view() == package);
    if (announced) {
      EXPECT_EQ(downloaded->capacity(), package.size());
    } else {
      EXPECT_GE(downloaded->capacity(), package.size());
      EXPECT_LE(downloaded->capacity(), package.size() + 1024 * 1024);
    }
  }
}

// The page's own roads hold one copy of the package too: "download" keeps the one it checked for
// "install", and "download_and_install" installs from the one it downloaded. A second copy
// anywhere on the way shows in the process's peak.
TEST_F(UpdaterEndToEnd, ThePagesCommandsHoldThePackageOnce) {
  // A 64 MiB program makes the package about 65,536 KiB. The limit is five quarters of that, about
  // 81,920 KiB above idle, and a second full copy would push the peak near 131,072. The inner
  // block frees the test's own copies before idle is measured.
  constexpr std::size_t kProgramBytes = 64 * 1024 * 1024;
  std::size_t package_bytes = 0;
  {
    std::string program(kProgramBytes, '\0');
    for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 % 251);
    const std::string package = testing::make_tar({{"tesselwick_app", program}});
    package_bytes = package.size();
    offer(server_, server_.http_base(), package, key_.signature_file(package));
  }
  const std::vector<std::vector<std::string>> roads = {{"download", "install"},
                                                       {"download_and_install"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.front());
    UpdaterComponent updater(development_settings());
    auto check = invoke(updater, "check", nlohmann::json::object());
    ASSERT_TRUE(check.result) << check.result.error().message;
    // Idle is read after the check, so the component's baseline is excluded and only the package
    // handling counts toward the peak.
    const long idle = tw::testing::resident_kib();
    ASSERT_TRUE(tw::testing::reset_peak_resident());
    for (const auto& command : road) {
      nlohmann::json args = {{"rid", (*check.result)["rid"]}};
      // install takes only the rid. The two download commands also need the event channel.
      if (command != "install") args["onEvent"] = kChannel;
      auto answer = invoke(updater, command, args);
      ASSERT_TRUE(answer.result) << command << ": " << answer.result.error().message;
    }
    const long peak = tw::testing::peak_resident_kib() - idle;
    std::printf("%s: package %zu KiB, peak %ld KiB above idle\n", road.front().c_str(),
                package_bytes / 1024, peak);
    EXPECT_LT(peak, static_cast<long>(package_bytes / 1024) * 5 / 4);
    // The installed size confirms the road really installed, so a low peak is not an empty
    // download. The old script is then written back so the next road installs again.
    EXPECT_EQ(fs::file_size(install_ / "tesselwick_app"), kProgramBytes);
    write_file(install_ / "tesselwick_app", kOldProgram);
  }
}

// With "no-length" set, Started carries a null length and every page progress value stays 0. The
// install still succeeds.
TEST_F(UpdaterEndToEnd, UnknownLengthStartsWithNull) {
  UpdaterComponent updater(development_settings());
  offer(server_, server_.http_base(), package_, key_.signature_file(package_));
  server_.put("no-length", "");
  auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check.result) << check.result.error().message;
  auto installed = invoke(updater, "download_and_install",
                          {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
  ASSERT_TRUE(installed.result) << installed.result.error().message;
  ASSERT_FALSE(installed.events.empty());
  EXPECT_EQ(installed.events.front().dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
  const auto progress = page_progress(installed.events);
  EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double p) { return p == 0; }));
  EXPECT_EQ(run_installed(), "0.3.27\n");
}

// The two-command road. A refused download reports on stderr. install before download is a plain
// answer error with no stderr line. A successful download leaves the folder untouched until
// install replaces the program.
TEST_F(UpdaterEndToEnd, DownloadThenInstallAsTwoCommands) {
  UpdaterComponent updater(development_settings());
  // A package "download" refuses is said on standard error too.
  offer(server_, server_.http_base(), package_, other_key_.signature_file(package_));
  auto refused_check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(refused_check.result) << refused_check.result.error().message;
  auto refused =
      invoke(updater, "download", {{"onEvent", kChannel}, {"rid", (*refused_check.result)["rid"]}});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.errors,
            "Tesselwick refused the update: the package was signed with a different key.\n");

  offer(server_, server_.http_base(), package_, key_.signature_file(package_));
  auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check.result) << check.result.error().message;
  const auto rid = (*check.result)["rid"];

  auto early = invoke(updater, "install", {{"rid", rid}});
  ASSERT_FALSE(early.result);
  EXPECT_EQ(early.result.error().message, "The update has not been downloaded yet.");
  EXPECT_EQ(early.errors, "");
  auto downloaded = invoke(updater, "download", {{"onEvent", kChannel}, {"rid", rid}});
  ASSERT_TRUE(downloaded.result) << downloaded.result.error().message;
  EXPECT_EQ(downloaded.events.back().dump(), R"({"event":"Finished"})");
  expect_untouched();
  auto installed = invoke(updater, "install", {{"rid", rid}});
  ASSERT_TRUE(installed.result) << installed.result.error().message;
  EXPECT_EQ(run_installed(), "0.3.27\n");
}

// Malformed arguments and an unknown rid each fail with a fixed message and print nothing on
// stderr. No row sends a request to the server.
TEST_F(UpdaterEndToEnd, ArgumentsAreChecked) {
  UpdaterComponent updater(development_settings());
  const struct {
    const char* command;
    nlohmann::json args;
    const char* error;
  } table[] = {
      {"download_and_install",
       {{"onEvent", kChannel}},
       "invalid args `rid` for command `download_and_install`: command download_and_install "
       "missing required key rid"},
      {"download_and_install",
       {{"rid", 1}},
       "invalid args `onEvent` for command `download_and_install`: command download_and_install "
       "missing required key onEvent"},
      {"download",
       {{"rid", 1}, {"onEvent", 7}},
       "invalid args `onEvent` for command `download`: expected a channel"},
      {"install",
       {{"rid", -1}},
       "invalid args `rid` for command `install`: invalid type: number, expected a resource id"},
      {"install",
       {{"rid", "1"}},
       "invalid args `rid` for command `install`: invalid type: string, expected a resource id"},
      {"install", {{"rid", 99}}, "The update 99 is unknown."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.command);
    auto answer = invoke(updater, row.command, row.args);
    ASSERT_FALSE(answer.result);
    EXPECT_EQ(answer.result.error().message, row.error);
    // A call the page got wrong is no failed update.
    EXPECT_EQ(answer.errors, "");
  }
  // An unknown command name is not handled at all, so invoke returns false even with empty
  // callbacks.
  EXPECT_FALSE(updater.invoke("check_now", {}, {}, {}));
  EXPECT_TRUE(server_.requests().empty());
}

// The application as the bridge sees it: a chosen configuration, the main loop run by the test.
class BridgedApp final : public runtime::App {
 public:
  explicit BridgedApp(runtime::AppContext context) : context_(std::move(context)) {}
  const runtime::AppContext& context() const override { return context_; }
  runtime::ManagedState& state() override { return state_; }
  const runtime::InvokeHandler& invoke_handler() const override { return handler_; }
  const std::vector<std::string>& arguments() const override { return arguments_; }
  runtime::Window* get_window(const std::string&) override { return nullptr; }
  Result<std::filesystem::path> app_data_dir() const override { return make_error("none"); }
  Status add_tray(runtime::TrayIcon) override { return {}; }
  void run_on_main_thread(std::function<void(runtime::App&)> task) override { task(*this); }
  void exit(int) override { ADD_FAILURE() << "no installer runs"; }
  void restart() override {}
  bool release_single_instance() override { return false; }
  bool reacquire_single_instance() override { return false; }

 private:
  runtime::AppContext context_;
  runtime::ManagedState state_;
  runtime::InvokeHandler handler_;
  std::vector<std::string> arguments_{"/opt/tesselwick_app"};
};

// The page's main loop: scripts the bridge evaluates, in order, on the test's thread.
class PageLoop {
 public:
  // The first function queues tasks for the test thread and wakes run_until_answered. The second
  // records each script the bridge asks the page to evaluate, in order.
  std::shared_ptr<runtime::Outbox> outbox = std::make_shared<runtime::Outbox>(
      [this](std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        wake_.notify_all();
      },
      [this](const std::string& script) { scripts.push_back(script); });
  std::vector<std::string> scripts;

  // Runs the loop until the answer of call `id` has been evaluated.
  bool run_until_answered(std::uint64_t id) {
    const std::string answer = "window.__TESSELWICK_IPC__.resolve(" + std::to_string(id) + ", ";
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (std::none_of(scripts.begin(), scripts.end(),
                        [&](const std::string& s) { return s.starts_with(answer); })) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// Sends calls through the bridge as the page does and checks the order of scripts. Every emit for
// a call comes before its resolve, both on success and on failure. The package is signed with the
// other key, so the download finishes but the install is never reached.
TEST_F(UpdaterEndToEnd, ThroughTheBridgeEveryProgressMessageComesBeforeTheAnswer) {
  BuildSettings build{std::string(kDevelopmentIdentifier), "", "",
                      server_.http_base() + "/vorra/updater", key_.configured_public_key()};
  auto context = build_app_context(runtime::EmbeddedAssets{}, build, "0.3.26");
  ASSERT_TRUE(context) << context.error().message;
  BridgedApp app(std::move(*context));
  ASSERT_TRUE(updater_plugin()->initialize(app));
  PageLoop page;
  const runtime::BridgeEndpoint endpoint{&app, "main", "main", page.outbox};

  // Installing into the folder the program runs from is not what a test may do: this call only
  // gets as far as the download and the signature check.
  offer(server_, server_.http_base(), package_, other_key_.signature_file(package_));
  // A check answer must be exactly one resolve script with true and the update object. The rid is
  // 1 in this fresh component.
  runtime::handle_bridge_call(endpoint, {1, "plugin:updater|check", nlohmann::json::object()});
  ASSERT_TRUE(page.run_until_answered(1));
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_EQ(page.scripts[0],
            "window.__TESSELWICK_IPC__.resolve(1, true, "
            "{\"rid\":1,\"version\":\"0.3.27\",\"currentVersion\":\"0.3.26\",\"notes\":"
            "\"Faster start.\"})");

  page.scripts.clear();
  // Channel 9 and rid 1 are given as parsed page JSON, the form the page itself sends.
  handle_bridge_call(endpoint, {2, "plugin:updater|download_and_install",
                                nlohmann::json::parse(R"({"onEvent":{"__channel__":9},"rid":1})")});
  ASSERT_TRUE(page.run_until_answered(2));
  ASSERT_GE(page.scripts.size(), 4u);
  EXPECT_EQ(page.scripts.front(),
            "window.__TESSELWICK_IPC__.emit(9, {\"event\":\"Started\",\"data\":{"
            "\"contentLength\":" +
                std::to_string(package_.size()) + "}})");
  // Stops before the last two scripts, which are Finished and the failing resolve.
  for (std::size_t i = 1; i + 2 < page.scripts.size(); ++i) {
    EXPECT_TRUE(page.scripts[i].starts_with(
        "window.__TESSELWICK_IPC__.emit(9, {\"event\":\"Progress\",\"data\":{\"chunkLength\":"))
        << page.scripts[i];
  }
  EXPECT_EQ(page.scripts[page.scripts.size() - 2],
            "window.__TESSELWICK_IPC__.emit(9, {\"event\":\"Finished\"})");
  EXPECT_EQ(page.scripts.back(),
            "window.__TESSELWICK_IPC__.resolve(2, false, \"The update was refused: the package "
            "was signed with a different key.\")");

  // A call whose arguments do not hold is answered through the same road.
  page.scripts.clear();
  // Without onEvent, argument validation fails before any download, and the error still arrives as
  // a resolve with false.
  handle_bridge_call(
      endpoint, {3, "plugin:updater|download_and_install", nlohmann::json::parse(R"({"rid":1})")});
  ASSERT_TRUE(page.run_until_answered(3));
  EXPECT_EQ(page.scripts.back(),
            "window.__TESSELWICK_IPC__.resolve(3, false, \"invalid args `onEvent` for command "
            "`download_and_install`: command download_and_install missing required key "
            "onEvent\")");
  expect_untouched();
}

// A release build over HTTPS. Without the test CA, the TLS check fails. With it, a manifest whose
// package address is plain HTTP is refused at check time. An HTTPS package address then installs.
TEST(UpdaterRelease, HttpsWithTheTestCaAndNoPlainHttp) {
  UpdateServer server(true);
  testing::TestSigningKey key;
  const tw::testing::TempDir install_folder{"tw-installed"};
  const fs::path install = install_folder.path();
  write_file(install / "tesselwick_app", "#!/bin/sh\necho 0.3.26\n");
  const std::string package = testing::make_tar({{"tesselwick_app", "#!/bin/sh\necho 0.3.27\n"}});
  server.put("files/p.tar", package);

  BuildSettings build{std::string(kReleaseIdentifier), "", "",
                      server.https_base() + "/vorra/updater", key.configured_public_key()};
  auto context = build_app_context(runtime::EmbeddedAssets{}, build, "0.3.26");
  ASSERT_TRUE(context);
  auto settings = updater_settings(context->config);
  ASSERT_TRUE(settings) << settings.error().message;
  settings->install_directory = install;

  // A plain HTTP download address in a release build is refused before anything is fetched.
  server.put("manifest.json", Json{{"version", "0.3.27"},
                                   {"url", server.http_base() + "/files/p.tar"},
                                   {"signature", testing::base64(key.signature_file(package))}}
                                  .dump());
  {
    UpdaterComponent updater(*settings);
    auto check = invoke(updater, "check", nlohmann::json::object());
    ASSERT_FALSE(check.result);  // the system's CA store does not know the test CA
    EXPECT_NE(check.result.error().message.find("SSL"), std::string::npos)
        << check.result.error().message;
  }
  // From here the component trusts the server's test CA through ca_file.
  settings->ca_file = server.ca_file();
  UpdaterComponent updater(*settings);
  auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_FALSE(check.result);
  EXPECT_EQ(check.result.error().message,
            "Could not check for updates: the update answer's download address is refused: the "
            "address " +
                server.http_base() + "/files/p.tar is not HTTPS");

  server.put("manifest.json", Json{{"version", "0.3.27"},
                                   {"url", server.https_base() + "/files/p.tar"},
                                   {"signature", testing::base64(key.signature_file(package))}}
                                  .dump());
  check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check.result) << check.result.error().message;
  auto installed = invoke(updater, "download_and_install",
                          {{"onEvent", kChannel}, {"rid", (*check.result)["rid"]}});
  ASSERT_TRUE(installed.result) << installed.result.error().message;
  EXPECT_EQ(read_file(install / "tesselwick_app"), "#!/bin/sh\necho 0.3.27\n");
  // The refused plain address was never fetched.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/vorra/updater", "/vorra/updater", "/files/p.tar"}));
}

}  // namespace
}  // namespace tw::shell
