/*
 * Tests the framing, JSON and envelope layers of the control protocol without sockets.
 * MemoryStream hands out and takes only a few bytes per call, so frame reading and writing must
 * loop over partial transfers. The frame tests pin the 4-byte big-endian length header, the length
 * limits, early end of stream and the scan that does not wait. The JSON tests check strict
 * decoding and compact encoding with sorted keys. The envelope tests fix exact key order and the
 * recommended-fix texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/envelope.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace tw::protocol {
namespace {

// An in-memory stream that hands out at most `chunk` bytes per call.
class MemoryStream : public ByteStream {
 public:
  // The default chunk of 7 splits even a short frame across calls. An empty input makes the first
  // read return 0.
  explicit MemoryStream(std::string input = {}, std::size_t chunk = 7)
      : input_(std::move(input)), chunk_(chunk) {}
  // Returns the smallest of the request, the chunk and what is left, and 0 once input is used up.
  // With 11 bytes, chunk 7 and size 100, the calls return 7, then 4, then 0.
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, input_.size() - pos_});
    input_.copy(data, n, pos_);
    pos_ += n;
    return n;
  }
  // Accepts at most `chunk_` bytes per call, so writing an 11-byte frame takes two calls (7 then
  // 4).
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    const std::size_t n = std::min(size, chunk_);
    output.append(data, n);
    return n;
  }
  // Everything written so far, in order.
  std::string output;

 private:
  std::string input_;
  std::size_t chunk_;
  // Read cursor into `input_`. It only advances by n, which is never more than what is left, so
  // `input_.size() - pos_` cannot wrap.
  std::size_t pos_ = 0;
};

// A 7-byte body gives the header bytes 00 00 00 07 and then the body. The expected string is built
// with an explicit length of 11 because it holds NULs.
TEST(Frame, WritesBigEndianHeaderThenBody) {
  MemoryStream out;
  ASSERT_TRUE(write_control_frame(out, "{\"a\":1}", MAX_CONTROL_REQUEST_BYTES, "too long"));
  EXPECT_EQ(out.output, std::string("\0\0\0\x07{\"a\":1}", 11));
}

// Length 0 is refused as well as anything over the limit, up to the largest 32-bit value.
TEST(Frame, LengthLimitsAreCheckedBeforeReadingTheBody) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false},
               {1, true},
               {MAX_CONTROL_REQUEST_BYTES, true},
               {MAX_CONTROL_REQUEST_BYTES + 1, false},
               {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    // Only the accepted lengths get a body; a refused one must not try to read it.
    std::string wire = frame_header(c.length) + (c.accepted ? std::string(c.length, 'x') : "");
    // A 1 MiB chunk lets each accepted body arrive in few reads.
    MemoryStream in(wire, 1 << 20);
    auto body = read_control_frame(in, MAX_CONTROL_REQUEST_BYTES, "size is invalid");
    EXPECT_EQ(body.ok(), c.accepted) << c.length;
    if (body) {
      EXPECT_EQ(body->size(), c.length);
    } else {
      // The refusal carries the caller's message text unchanged.
      EXPECT_EQ(body.error().message, "size is invalid");
    }
  }
}

// The sizes fall on both sides of 65,536 and reach the request limit.
TEST(Frame, BodiesArriveWholeWhateverTheirSizeAndPacing) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{65'535}, std::size_t{65'537},
                                 std::size_t{300'001}, std::size_t{MAX_CONTROL_REQUEST_BYTES}}) {
    std::string sent(size, '\0');
    // A repeating 23-letter pattern means a piece that is lost, doubled or misplaced changes the
    // content.
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 23);
    // Pieces of 4,093 bytes end reads at uneven offsets inside the body. Pieces of 1 MiB deliver
    // most bodies at once.
    for (const std::size_t pacing : {std::size_t{4'093}, std::size_t{1} << 20}) {
      MemoryStream in(frame_header(static_cast<std::uint32_t>(size)) + sent, pacing);
      auto body = read_control_frame(in, MAX_CONTROL_REQUEST_BYTES, "x");
      ASSERT_TRUE(body) << size;
      EXPECT_TRUE(*body == sent) << size << " in pieces of " << pacing;
      // The reader may reserve no more than the announced length. The empty-string capacity allows
      // for the small-string buffer when the size is 1.
      EXPECT_LE(body->capacity(), std::max(size, std::string().capacity()))
          << "no more kept than announced";
    }
  }
}

// The stream holds only a header announcing one byte over the response limit, so the refusal must
// come from the length alone. The limits are 192 MiB for responses and 4 MiB for requests.
TEST(Frame, ResponseLimitIsTheLargerOne) {
  MemoryStream in(frame_header(MAX_CONTROL_RESPONSE_BYTES + 1));
  auto body =
      read_control_frame(in, MAX_CONTROL_RESPONSE_BYTES, "control response frame size is invalid");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "control response frame size is invalid");
  EXPECT_EQ(MAX_CONTROL_RESPONSE_BYTES, 201326592u);
  EXPECT_EQ(MAX_CONTROL_REQUEST_BYTES, 4194304u);
}

// Both cases end early: 2 of the 4 header bytes, and a header announcing 5 bytes followed by only
// 3.
TEST(Frame, EarlyEndOfStreamIsAReadFailure) {
  for (std::string wire : {std::string("\0\0", 2), frame_header(5) + "abc"}) {
    MemoryStream in(wire);
    auto body = read_control_frame(in, MAX_CONTROL_REQUEST_BYTES, "x");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "failed to fill whole buffer");
  }
}

// The body is one byte over the limit, so nothing may reach the stream. After `pop_back` it is
// exactly at the limit and is written as header plus body.
TEST(Frame, OverlongBodyIsRefusedBeforeAnythingIsWritten) {
  MemoryStream out;
  std::string body(MAX_CONTROL_REQUEST_BYTES + 1, ' ');
  auto st = write_control_frame(out, body, MAX_CONTROL_REQUEST_BYTES,
                                "control request exceeds the protocol frame limit");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "control request exceeds the protocol frame limit");
  EXPECT_TRUE(out.output.empty());
  body.pop_back();
  EXPECT_TRUE(write_control_frame(out, body, MAX_CONTROL_REQUEST_BYTES, "x"));
  EXPECT_EQ(out.output.size(), 4 + body.size());
}

TEST(Frame, HeaderRoundTripsEveryByteOfTheLength) {
  // The values put set, clear and high-bit bytes in each of the four positions, so swapped or
  // truncated bytes would show.
  for (const std::uint32_t n : {0u, 1u, 0x80u, 0x1234'5678u, 0x80FF'00FFu, 0xFFFF'FFFFu}) {
    EXPECT_EQ(frame_length(frame_header(n)), n) << n;
  }
  EXPECT_EQ(frame("ab"), std::string("\0\0\0\x02"
                                     "ab",
                                     6));
}

TEST(Frame, ScanTellsWhatHasArrivedWithoutWaiting) {
  const std::string whole = frame("{}");
  struct Case {
    const char* what;
    std::string arrived;
    FrameScan::State state;
    std::string body;
  } cases[] = {
      {"nothing", "", FrameScan::State::kIncomplete, ""},
      {"part of a header", whole.substr(0, 3), FrameScan::State::kIncomplete, ""},
      {"a header", whole.substr(0, 4), FrameScan::State::kIncomplete, ""},
      {"all but the last byte", whole.substr(0, 5), FrameScan::State::kIncomplete, ""},
      {"a whole frame", whole, FrameScan::State::kComplete, "{}"},
      {"more than one frame", whole + "xyz", FrameScan::State::kComplete, "{}"},
      {"an empty frame", frame_header(0), FrameScan::State::kInvalid, ""},
      {"a frame above the limit", frame_header(9) + std::string(9, 'x'), FrameScan::State::kInvalid,
       ""},
      {"a frame at the limit", frame_header(8) + std::string(8, 'x'), FrameScan::State::kComplete,
       std::string(8, 'x')},
  };
  for (const Case& c : cases) {
    const FrameScan scan = scan_control_frame(c.arrived, 8);
    EXPECT_EQ(scan.state, c.state) << c.what;
    EXPECT_EQ(scan.body, c.body) << c.what;
  }
}

// The keys come out sorted as {"a":"x","b":1}. A limit equal to the encoded length is accepted,
// and one byte less is refused with the given message.
TEST(Frame, JsonFrameIsOneBufferAndRefusedAboveTheLimit) {
  const Json value = {{"b", 1}, {"a", "x"}};
  auto whole = encode_json_frame(value, 100, "too long");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, frame(encode_json(value)));
  const std::size_t length = encode_json(value).size();
  EXPECT_TRUE(encode_json_frame(value, static_cast<std::uint32_t>(length), "too long"));
  auto refused = encode_json_frame(value, static_cast<std::uint32_t>(length - 1), "too long");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too long");
}

// Only space, tab, CR and LF may follow the value, so form feed is refused. A second value counts
// as trailing, and an empty or blank body has no value at all.
TEST(Json, TrailingWhitespaceOnlyMayFollowTheValue) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{"{}", true},          {"{} \t\r\n", true}, {"{}x", false},  {"{}{}", false},
               {"", false},           {" ", false},        {"{}\f", false}, {"[1,2]", true},
               {"\"\\u00e9\"", true}, {"{\"a\":}", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(decode_json(c.body).ok(), c.ok) << c.body;
  }
  EXPECT_EQ(decode_json("{}x").error().message, "trailing characters");
}

// Inputs a fuzzer found: a NUL ended the parse early, and numbers past the double range threw
// an exception other than a parse error.
TEST(Json, EveryByteOfTheBodyCountsAndEveryLibraryFailureIsAnError) {
  using namespace std::string_literals;
  const std::string learn = R"({"command":"learn","requestId":"q"})";
  struct Case {
    std::string body;
    std::string message;  // empty: any error text
  } cases[] = {
      {learn + "\0garbage{"s, "trailing characters"},
      {learn + "\0"s, "trailing characters"},
      {learn + " \0"s, "trailing characters"},
      {"\0"s + learn, ""},
      {R"({"command":"learn",)" + "\0"s + R"("x":1})", ""},
      {R"({"a":"b)" + "\0"s + R"("})", ""},
      {R"({"success":true,"data":1e400})", ""},
      {"-1e400", ""},
      {"[1E+99999]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    // The result starts out holding a value so that the assignment inside EXPECT_NO_THROW can
    // replace it.
    Result<Json> decoded = Json();
    // Numbers outside the double range must come back as an error result, not as an escaped
    // exception.
    EXPECT_NO_THROW(decoded = decode_json(c.body));
    if (decoded.ok()) {
      ADD_FAILURE() << "decoded";
      continue;
    }
    EXPECT_FALSE(decoded.error().message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
  // Large but finite numbers still decode.
  EXPECT_TRUE(decode_json("[1e308,-1e308,1e-400,18446744073709551616]"));
}

// 128 levels decode and 129 do not. Objects count toward the depth as arrays do, and 100,000
// unclosed brackets are refused as well.
TEST(Json, NestingDeeperThan128IsRejected) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(decode_json(nested(128)));
  EXPECT_FALSE(decode_json(nested(129)));
  EXPECT_FALSE(decode_json(std::string(100000, '[')));
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(decode_json(objects));
}

// Keys sort by byte, so "Alpha" (0x41) comes before "alpha" (0x61). "é" is written as raw UTF-8,
// not escaped.
TEST(Json, EncodesCompactlyWithSortedKeys) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["Alpha"] = Json::array({true, nullptr, "é"});
  v["alpha"] = 1.5;
  EXPECT_EQ(encode_json(v), "{\"Alpha\":[true,null,\"é\"],\"alpha\":1.5,\"zeta\":1}");
}

// Text the writer copies as it is and text it escapes must come out as the library writes them.
TEST(Json, EncodesByteForByteAsTheJsonLibrary) {
  // 100,000-byte strings exercise the unchanged-copy path at length. The copy with one quote in
  // the middle must switch to escaping.
  const std::string long_plain(100'000, 'A');
  const std::string long_with_quote = long_plain + "\"" + long_plain;
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json{{"image", {{"base64", long_plain + "+/=="}, {"mimeType", "image/png"}}}},
      Json::array({"tab\there", "nl\n", std::string("nul\0x", 5), "\x7f", "quote\"", "back\\",
                   "\xff\xfe bad utf-8", "é€😀", long_with_quote, ""}),
      Json{{"k\"ey", 1}, {"\x01", -2}, {"plain", 1.5}, {"big", 18446744073709551615ull}},
      Json::array({nullptr, true, false, 0, -0.0, 1e300, 3.25, Json::array({Json::object()})}),
  };
  for (const Json& v : values) {
    // The reference is the library's own compact dump: no indent, non-ASCII kept, and invalid
    // UTF-8 replaced rather than thrown on.
    EXPECT_EQ(encode_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  EXPECT_TRUE(is_plain_json_text(long_plain));
  EXPECT_FALSE(is_plain_json_text(long_with_quote));
  // 0x7F is outside printable ASCII, so one DEL at the end makes the text not plain.
  EXPECT_FALSE(is_plain_json_text(long_plain + "\x7f"));
}

// An envelope always carries all five keys in sorted order. On success `error` is null and
// `debugLogs` is an empty array.
TEST(Envelope, KeysAndTextsAreExact) {
  EXPECT_EQ(encode_json(success_envelope("r1", Json::object())),
            "{\"data\":{},\"debugLogs\":[],\"error\":null,\"requestId\":\"r1\",\"success\":true}");
  EXPECT_EQ(
      encode_json(error_envelope("client", ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED,
                                 "TESSELWICK_BRIDGE_SOCKET is not configured", false)),
      "{\"data\":null,\"debugLogs\":[],\"error\":{\"code\":\"BRIDGE_SOCKET_NOT_CONFIGURED\","
      "\"details\":null,\"message\":\"TESSELWICK_BRIDGE_SOCKET is not configured\","
      "\"recommendedFix\":\"Run the bundled CLI through Tesselwick's authorized SSH shell, or "
      "set TESSELWICK_BRIDGE_SOCKET to the socket exported by the running desktop app.\","
      "\"retryable\":false},\"requestId\":\"client\",\"success\":false}");
  EXPECT_EQ(recommended_fix(ErrorCode::INVALID_ARGUMENT).size(), 125u);
  // These two codes share one fix text.
  EXPECT_EQ(recommended_fix(ErrorCode::COMMAND_UNSUPPORTED),
            recommended_fix(ErrorCode::WINDOWS_CONTROL_ERROR));
  EXPECT_EQ(recommended_fix(ErrorCode::CONTROL_HOST_UNAVAILABLE),
            "Open Tesselwick, then rerun `tesselwickctl bridge status --json` before retrying the "
            "requested action.");
  EXPECT_EQ(recommended_fix(ErrorCode::CONTROL_TRANSPORT_TIMEOUT),
            "Check `tesselwickctl bridge status --json`; inspect current UI state before retrying "
            "because a mutation may have been dispatched.");
  EXPECT_EQ(recommended_fix(ErrorCode::CLIENT_FAILURE),
            "Run `tesselwickctl bridge status --json`, preserve this error message, and do not "
            "retry a mutation without inspecting current state.");
}

// A request has its keys sorted, with `protocolVersion` fixed at 1.
TEST(Envelope, RequestHasTheFourKeysInWireOrder) {
  EXPECT_EQ(encode_json(control_request("12-34", "click", {"--x", "5"})),
            "{\"arguments\":[\"--x\",\"5\"],\"command\":\"click\",\"protocolVersion\":1,"
            "\"requestId\":\"12-34\"}");
}

}  // namespace
}  // namespace tw::protocol
