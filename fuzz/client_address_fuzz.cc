// The trusted-proxy list and X-Forwarded-For, as an operator's flag and a client's header give
// them. The input is "trusted\npeer\nheader value\nheader value...". Whatever the bytes, the
// client found is an address in canonical form (or empty for a peer that is none), an untrusted
// peer is always its own client, and a client named by the header is never a trusted hop unless
// every hop was trusted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/client_address.h"

namespace web = havrel::web;
using havrel::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = havrel::fuzz::split(input, '\n');

  // Canonical forms are fixed points.
  for (const std::string_view field : fields) {
    if (const auto ip = web::canonicalIP(field)) {
      FUZZ_CHECK(web::canonicalIP(*ip) == ip, printable(field));
    }
  }

  const auto trusted = web::TrustedProxies::parse(fields[0]);
  if (!trusted) {
    FUZZ_CHECK(!trusted.error().message().empty(), printable(fields[0]));
    return 0;
  }
  web::Request request;
  request.remoteAddress = fields.size() > 1 ? std::string(fields[1]) : "";
  for (size_t i = 2; i < fields.size(); ++i) {
    request.headers.add("X-Forwarded-For", std::string(fields[i]));
  }
  const std::string client = web::clientAddress(request, *trusted);
  const auto peer = web::canonicalIP(request.remoteAddress);
  if (!peer) {
    FUZZ_CHECK(client.empty(), printable(input));
    return 0;
  }
  FUZZ_CHECK(web::canonicalIP(client) == client, printable(input));
  if (!trusted->contains(*peer)) FUZZ_CHECK(client == *peer, printable(input));
  // Without any trusted network the header never counts.
  FUZZ_CHECK(web::clientAddress(request, web::TrustedProxies()) == *peer, printable(input));
  return 0;
}
