// The HTTP/1.1 request path of havrel-server without its sockets: the bytes a client sends go
// through the connection's RequestReader (the same parser, limits and framing checks), complete
// requests through the API's own router, and the replies through the serializer that writes them.
//
// Input: the first byte sets how many bytes each simulated read delivers (1 to 64), the rest is
// what the client sends; after it the client closes its side.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "core/log.h"
#include "fuzz/check.h"
#include "server/http1.h"
#include "web/router.h"

namespace {

namespace http = boost::beast::http;
namespace server = havrel::server;
namespace web = havrel::web;
using havrel::fuzz::printable;

// Small limits, so inputs of a few kilobytes reach every refusal.
constexpr server::Limits kLimits{.maxHeaderBytes = 1024, .maxBodyBytes = 2048};
constexpr size_t kBudget = 1500;  // below the body limit, so 503 is reachable

const web::Router& apiRouter() {
  static const auto router = [] {
    havrel::core::log::setLevel(havrel::core::log::Level::kError);
    auto r = std::make_unique<web::Router>();
    havrel::api::RegisterRoutes(*r, {});
    return r;
  }();
  return *router;
}

bool isRefusal(http::status s) {
  switch (s) {
    case http::status::bad_request:
    case http::status::payload_too_large:
    case http::status::request_header_fields_too_large:
    case http::status::not_implemented:
    case http::status::service_unavailable:
      return true;
    default:
      return false;
  }
}

// What must hold of a request the reader let through.
void checkRequest(const server::BeastRequest& request, std::string_view input) {
  const std::string detail = "input: " + printable(input);
  size_t hosts = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      FUZZ_CHECK(boost::beast::iequals(field.value(), "chunked"), detail);
    }
  }
  FUZZ_CHECK(hosts == 1 || (hosts == 0 && request.version() < 11), detail);
  FUZZ_CHECK(request.body().size() <= kLimits.maxBodyBytes, detail);
}

// The reply's bytes: a status line, header lines without stray CR or LF, a Content-Length that
// matches the body.
void checkWire(const std::string& wire, bool head, std::string_view input) {
  const std::string detail = "input: " + printable(input) + "\nreply: " + printable(wire, 600);
  const size_t end = wire.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos, detail);
  FUZZ_CHECK(wire.starts_with("HTTP/1."), detail);
  const std::string_view header(wire.data(), end + 2);
  std::string_view rest = header;
  long contentLength = -1;
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    FUZZ_CHECK(eol != std::string_view::npos, detail);
    const std::string_view line = rest.substr(0, eol);
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, detail);
    if (line.starts_with("Content-Length: "))
      contentLength = std::stol(std::string(line.substr(16)));
    rest.remove_prefix(eol + 2);
  }
  const size_t body = wire.size() - end - 4;
  if (contentLength >= 0 && !head) FUZZ_CHECK(static_cast<size_t>(contentLength) == body, detail);
  if (contentLength < 0) FUZZ_CHECK(body == 0, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const web::Router& router = apiRouter();
  const size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  server::ByteBudget budget(kBudget);
  {
    server::RequestReader reader(kLimits, &budget);
    size_t offset = 0;
    bool ended = false;
    bool done = false;
    for (int served = 0; !done && served < 8; ++served) {
      reader.reset();
      for (;;) {
        const auto step_ = reader.parse();
        if (step_ == server::RequestReader::Step::kNeedMore) {
          if (offset == input.size()) {
            FUZZ_CHECK(!ended, "the reader asked for more after the end of the input");
            reader.commitEnd();
            ended = true;
            continue;
          }
          const auto room = reader.prepare();
          FUZZ_CHECK(room.size() > 0, "no room for input the reader asked for");
          const size_t n = std::min({room.size(), step, input.size() - offset});
          std::memcpy(room.data(), input.data() + offset, n);
          reader.commit(n);
          offset += n;
          continue;
        }
        if (step_ == server::RequestReader::Step::kContinue) continue;
        if (step_ == server::RequestReader::Step::kClientLeft) {
          done = true;
          break;
        }
        if (step_ == server::RequestReader::Step::kRefused) {
          FUZZ_CHECK(isRefusal(reader.refusal()), "input: " + printable(input));
          done = true;
          break;
        }
        checkRequest(reader.request(), input);
        FUZZ_CHECK(budget.used() <= kBudget, "budget overdrawn");
        const bool head = reader.request().method() == http::verb::head;
        const server::Reply reply = server::respond(router, reader.release(), "127.0.0.1:1",
                                                    std::chrono::steady_clock::now());
        checkWire(server::serialize(reply), head, input);
        break;
      }
    }
  }
  // Every reservation is returned once the reader is gone.
  FUZZ_CHECK(budget.used() == 0, "input: " + printable(input));
  return 0;
}
