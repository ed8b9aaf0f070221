#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/text.h"

namespace havrel::core::log {
namespace {

using namespace std::chrono_literals;

std::mutex captureMu;
// Written under captureMu; read without it first, so a write with no test capturing costs no lock.
std::atomic<Capture*> activeCapture{nullptr};
std::atomic<Level> minimumLevel{Level::kInfo};

// Collects formatted lines in memory while a background thread writes them to a descriptor in
// batches, so a busy server pays an append under a short lock per line instead of a system call.
// The thread wakes when the first line of a batch arrives and writes after kGatherTime, or at once
// when a batch fills up or drain() asks; an idle process has it asleep.
class BatchingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit BatchingSink(int fd) : fd_(fd), writer_([this] { run(); }) {}

  // Returns once every line appended before the call has been written.
  void drain() {
    std::unique_lock lock(mutex_);
    const uint64_t target = appended_;
    if (writtenUpTo_ >= target) return;
    urgent_ = true;
    wake_.notify_one();
    written_.wait(lock, [&] { return writtenUpTo_ >= target; });
  }

 protected:
  // base_sink calls this with mutex_ held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // When the descriptor takes nothing (a stalled pipe), callers wait rather than memory growing
    // without bound.
    room_.wait(mutex_, [&] { return pending_.size() < kMaxPending; });
    const bool first = pending_.empty();
    appendTimestamp(msg.time);
    pending_ += ' ';
    pending_.append(msg.payload.data(), msg.payload.size());
    pending_ += '\n';
    ++appended_;
    if (pending_.size() >= kBatchBytes) urgent_ = true;
    if (first || urgent_) wake_.notify_one();
  }
  void flush_() override {}

 private:
  static constexpr auto kGatherTime = 10ms;
  static constexpr size_t kBatchBytes = 64 * 1024;
  static constexpr size_t kMaxPending = 4 * 1024 * 1024;

  // "2026-12-15T12:00:00.123Z", UTC. The text up to the second is kept: lines come many to a
  // second, and formatting the date for each costs more than the rest of the line.
  void appendTimestamp(std::chrono::system_clock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t second = static_cast<std::time_t>(millis / 1000);
    if (second != cachedSecond_) {
      std::tm utc{};
      gmtime_r(&second, &utc);
      char text[32];
      cachedPrefix_.assign(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.", &utc));
      cachedSecond_ = second;
    }
    pending_ += cachedPrefix_;
    const int fraction = static_cast<int>(millis % 1000);
    pending_ += static_cast<char>('0' + fraction / 100);
    pending_ += static_cast<char>('0' + fraction / 10 % 10);
    pending_ += static_cast<char>('0' + fraction % 10);
    pending_ += 'Z';
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      wake_.wait_for(lock, kGatherTime, [&] { return urgent_; });
      urgent_ = false;
      batch.swap(pending_);
      const uint64_t upTo = appended_;
      room_.notify_all();
      lock.unlock();
      writeAll(batch);
      batch.clear();
      lock.lock();
      writtenUpTo_ = upTo;
      written_.notify_all();
    }
  }

  // A descriptor that fails for good (closed, full disk) loses the batch: there is nowhere left
  // to report it.
  void writeAll(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int fd_;
  std::string pending_;  // guarded by mutex_, as are the members below
  std::time_t cachedSecond_ = -1;
  std::string cachedPrefix_;
  uint64_t appended_ = 0;
  uint64_t writtenUpTo_ = 0;
  bool urgent_ = false;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::condition_variable_any room_;
  std::thread writer_;
};

// Created on first use and never destroyed: lines may be logged from other threads while the
// process exits, so an exit handler drains the sink instead of tearing it down.
struct Output {
  std::shared_ptr<BatchingSink> sink;
  spdlog::logger logger;
};

Output& output() {
  static Output* instance = [] {
    auto sink = std::make_shared<BatchingSink>(STDERR_FILENO);
    auto* out = new Output{sink, spdlog::logger("havrel", sink)};
    out->logger.set_level(spdlog::level::info);
    std::atexit([] { flush(); });
    return out;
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

void appendHex(std::string& out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends `text` with everything that could end the line, hide itself or fake other text escaped:
// \n, \r and \t, other controls and bytes that are not UTF-8 as \xHH, hidden characters beyond
// ASCII (NEL, U+2028, bidi controls, zero-width characters) as \uHHHH or \UHHHHHHHH, and the
// backslash itself (and, within quotes, the quote), so one record stays one line and reads back to
// exactly the bytes logged.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    if (b < 0x80) {
      ++i;
      switch (b) {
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
        case '"':
          out += quoted ? "\\\"" : "\"";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHex(out, 'x', b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) {
      // An ill-formed sequence is skipped whole; each of its bytes is shown.
      for (int32_t j = start; j < i; ++j) {
        appendHex(out, 'x', static_cast<unsigned char>(text[static_cast<size_t>(j)]), 2);
      }
    } else if (isHiddenChar(static_cast<char32_t>(c))) {
      if (c <= 0xFFFF) {
        appendHex(out, 'u', static_cast<uint32_t>(c), 4);
      } else {
        appendHex(out, 'U', static_cast<uint32_t>(c), 8);
      }
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
}

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\') return true;
  }
  return hasUnsafeText(v);
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  appendEscaped(out, v, true);
  out += '"';
}

}  // namespace

const std::string* Entry::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

namespace {

void appendEntry(std::string& out, Level level, std::string_view message,
                 std::span<const Field> fields) {
  out += levelName(level);
  out += ' ';
  appendEscaped(out, message, false);
  for (const auto& f : fields) {
    out += ' ';
    appendEscaped(out, f.key, false);
    out += '=';
    appendValue(out, f.value);
  }
}

}  // namespace

std::string formatEntry(const Entry& entry) {
  std::string out;
  appendEntry(out, entry.level, entry.message, entry.fields);
  return out;
}

void setLevel(Level level) { minimumLevel.store(level); }

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (level < minimumLevel.load()) return;
  if (activeCapture.load() != nullptr) {
    std::lock_guard lock(captureMu);
    if (Capture* capture = activeCapture.load()) {
      capture->entries_.push_back({level, std::string(message), std::vector<Field>(fields)});
      return;
    }
  }
  // Reused, so that a line costs no allocation once the buffer has grown.
  thread_local std::string line;
  line.clear();
  appendEntry(line, level, message, {fields.begin(), fields.size()});
  Output& out = output();
  out.logger.log(spdlog::level::info, spdlog::string_view_t(line));
  // Warnings and errors are on the descriptor before the call returns, in case the process dies
  // next.
  if (level >= Level::kWarn) out.sink->drain();
}

void flush() { output().sink->drain(); }

Capture::Capture() {
  std::lock_guard lock(captureMu);
  previous_ = activeCapture.load();
  activeCapture.store(this);
}

Capture::~Capture() {
  std::lock_guard lock(captureMu);
  activeCapture.store(previous_);
}

std::vector<Entry> Capture::entries() const {
  std::lock_guard lock(captureMu);
  return entries_;
}

}  // namespace havrel::core::log
