// gzip decoding for tests, through zlib rather than the server's own code, so that a body the
// server compressed is checked by a decoder it does not share.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace havrel::testing {

// The bytes `compressed` holds; nothing when they are no single complete gzip stream.
inline std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace havrel::testing
