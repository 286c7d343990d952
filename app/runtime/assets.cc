/*
 * Holds the front end's files as brotli-compressed entries sorted by key, and turns a page's
 * request path into a decompressed body with a content type. serve_asset strips, percent-decodes
 * and completes the path, then tries up to four keys in turn through read_asset. read_asset finds
 * the entry with find_stored's binary search and streams it through a brotli decoder in fixed
 * chunks. Nothing is cached, so every read decompresses again. mime_type_for picks the type from
 * the key's ending alone.
 */
#include "app/runtime/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace tw::runtime {

// The binary search compares keys byte by byte, so it relies on files being sorted that way; in an
// unsorted table a present key can be missed. Only an exact match is returned.
const EmbeddedFile* find_stored(const EmbeddedAssets& assets, std::string_view key) {
  const auto it = std::lower_bound(
      assets.files.begin(), assets.files.end(), key,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.key < wanted; });
  if (it == assets.files.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> read_asset(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedFile* file = find_stored(assets, key);
  if (file == nullptr) return std::nullopt;

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::string plain;
  plain.reserve(file->stored.size());
  std::size_t available_in = file->stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(file->stored.data());
  std::array<std::uint8_t, 16384> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass fills at most one 16 KiB chunk and appends only the bytes written (chunk size minus
  // what is left), so a 63057-byte file takes four passes. The loop also stops when the decoder
  // asks for more input, which means the stored stream ended early.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // A damaged stream, one that ends early, or bytes after its end: the file counts as absent.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return plain;
}

// The page key is ignored; every page gets a copy of the global list.
std::vector<std::string> script_hashes_for_page(const EmbeddedAssets& assets, std::string_view) {
  return std::vector<std::string>(assets.global_script_hashes.begin(),
                                  assets.global_script_hashes.end());
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%'. A '%' with fewer after it, or a pair that is not hex, is
    // kept as it is: "%zz" stays "%zz", and "%4" at the end stays "%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".woff2", "font/woff2"},   {".woff", "font/woff"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},     {".webp", "image/webp"},
      {".map", "application/json"},
  };
  for (const Type& type : kTypes) {
    if (key.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string_view raw = request_path;
  // Only one trailing slash is dropped, before decoding. "/docs/" becomes "/docs", and "//"
  // becomes an empty path once the leading slash is stripped.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The last candidate ignores the path, so an unknown route such as "/settings/account" gets the
  // root page. Example "/about": "/about" is missing, then "/about.html" reads.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    const std::string key = "/" + candidate;
    if (auto body = read_asset(assets, key)) {
      return ServedAsset{key, std::string(mime_type_for(key)), std::move(*body)};
    }
  }
  // The message carries the decoded path without its leading slash, e.g. "settings/xA" for
  // "/settings/x%41".
  return make_error("asset not found: " + path);
}

}  // namespace tw::runtime
