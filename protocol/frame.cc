#include "protocol/frame.h"

#include <algorithm>
#include <array>

namespace tw::protocol {

namespace {
constexpr std::size_t kReadChunkBytes = 65'536;

// The smallest of length, length/2, length/4, ... that holds `needed` (at least one chunk):
// each step doubles, so the string grows geometrically and ends at exactly `length`.
std::size_t next_capacity(std::size_t length, std::size_t needed) {
  const std::size_t floor = std::max(needed, std::min(length, kReadChunkBytes));
  std::size_t capacity = length;
  while (capacity / 2 >= floor) capacity /= 2;
  return capacity;
}
}  // namespace

std::string frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::uint32_t frame_length(std::string_view header) {
  const auto byte = [header](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(header[i])};
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

std::string frame(std::string_view body) {
  std::string out = frame_header(static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

Result<std::string> encode_json_frame(const Json& value, std::uint32_t limit,
                                      std::string_view too_long_error) {
  // The body is written straight after room for its header: a large reply is never copied.
  std::string out(kFrameHeaderBytes, '\0');
  append_json(value, out);
  const std::size_t length = out.size() - kFrameHeaderBytes;
  if (length > limit) return make_error(std::string(too_long_error));
  const std::string header = frame_header(static_cast<std::uint32_t>(length));
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

FrameScan scan_control_frame(std::string_view arrived, std::uint32_t limit) {
  if (arrived.size() < kFrameHeaderBytes) return {};
  const std::uint32_t length = frame_length(arrived);
  if (length == 0 || length > limit) return {FrameScan::State::kInvalid, {}};
  if (arrived.size() - kFrameHeaderBytes < length) return {};
  return {FrameScan::State::kComplete, arrived.substr(kFrameHeaderBytes, length)};
}

namespace {
Result<std::uint32_t> read_frame_length(ByteStream& stream, std::uint32_t limit,
                                        std::string_view size_error) {
  std::array<char, kFrameHeaderBytes> header{};
  TW_TRY(read_exact(stream, header.data(), header.size()));
  const std::uint32_t length = frame_length({header.data(), header.size()});
  if (length == 0 || length > limit) return make_error(std::string(size_error));
  return length;
}
}  // namespace

Result<std::string> read_control_frame(ByteStream& stream, std::uint32_t limit,
                                       std::string_view size_error) {
  TW_ASSIGN_OR_RETURN(const std::uint32_t length, read_frame_length(stream, limit, size_error));
  // The header is only a claim: memory grows with the bytes that actually came, so a peer that
  // announces a large body and sends nothing holds next to nothing.
  std::string body;
  std::array<char, kReadChunkBytes> chunk;
  while (body.size() < length) {
    const std::size_t want = std::min<std::size_t>(chunk.size(), length - body.size());
    TW_ASSIGN_OR_RETURN(auto got, stream.read_some(chunk.data(), want));
    if (got == 0) return make_error("failed to fill whole buffer");
    if (body.size() + got > body.capacity()) body.reserve(next_capacity(length, body.size() + got));
    body.append(chunk.data(), got);
  }
  return body;
}

Result<PageBuffer> read_control_frame_pages(ByteStream& stream, std::uint32_t limit,
                                            std::string_view size_error) {
  TW_ASSIGN_OR_RETURN(const std::uint32_t length, read_frame_length(stream, limit, size_error));
  TW_ASSIGN_OR_RETURN(auto body, PageBuffer::reserve(length));
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min<std::size_t>(kReadChunkBytes, length - done);
    TW_TRY(body.make_usable(done + want));
    TW_ASSIGN_OR_RETURN(auto got, stream.read_some(body.data() + done, want));
    if (got == 0) return make_error("failed to fill whole buffer");
    done += got;
  }
  return body;
}

Status write_control_frame(ByteStream& stream, std::string_view body, std::uint32_t limit,
                           std::string_view too_long_error) {
  if (body.size() > limit) return make_error(std::string(too_long_error));
  const std::string header = frame_header(static_cast<std::uint32_t>(body.size()));
  // A small frame goes out in one write, so the peer finds it whole when it first looks.
  if (body.size() <= kReadChunkBytes) {
    std::array<char, kFrameHeaderBytes + kReadChunkBytes> whole;
    std::copy(header.begin(), header.end(), whole.begin());
    std::copy(body.begin(), body.end(), whole.begin() + kFrameHeaderBytes);
    return write_all(stream, whole.data(), kFrameHeaderBytes + body.size());
  }
  if (auto st = write_all(stream, header.data(), header.size()); !st) return st;
  return write_all(stream, body.data(), body.size());
}

}  // namespace tw::protocol
