#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace havrel::core::log {
namespace {

std::mutex captureMu;
Capture* activeCapture = nullptr;  // guarded by captureMu
std::atomic<Level> minimumLevel{Level::kInfo};

spdlog::logger& logger() {
  static spdlog::logger* instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("havrel", std::move(sink));
    l->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %v",
                                                                 spdlog::pattern_time_type::utc));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *instance;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

const std::string* Entry::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::string formatEntry(const Entry& entry) {
  std::string out(levelName(entry.level));
  out += ' ';
  out += entry.message;
  for (const auto& f : entry.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  return out;
}

void setLevel(Level level) { minimumLevel.store(level); }

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (level < minimumLevel.load()) return;
  Entry entry{level, std::string(message), std::vector<Field>(fields)};
  {
    std::lock_guard lock(captureMu);
    if (activeCapture != nullptr) {
      activeCapture->entries_.push_back(std::move(entry));
      return;
    }
  }
  logger().log(spdlog::level::info, formatEntry(entry));
}

Capture::Capture() {
  std::lock_guard lock(captureMu);
  previous_ = activeCapture;
  activeCapture = this;
}

Capture::~Capture() {
  std::lock_guard lock(captureMu);
  activeCapture = previous_;
}

std::vector<Entry> Capture::entries() const {
  std::lock_guard lock(captureMu);
  return entries_;
}

}  // namespace havrel::core::log
