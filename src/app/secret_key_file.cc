/*
 * Reads a key file into a crypto::SecretBox held by shared pointer. The descriptor is opened first
 * and checked for type and mode, then at most 67 bytes are read, one line break is dropped and the
 * hex is decoded. The raw text and the decoded key are both wiped on the way out, whether the read
 * succeeds or fails.
 */
#include "app/secret_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/random.h"

namespace havrel::app {
namespace {

constexpr size_t kKeyHexSize = 2 * crypto::kSecretKeySize;

core::Error keyFileError(const std::string& path, const std::string& what) {
  return core::Error("the secret key file " + path + " " + what);
}

// Wipes what it holds when it goes, so no copy of the key outlives the read.
struct wipedBuffer {
  // Room for the 64 digits, a "\r\n" and one byte more: an overlong file fills the buffer and
  // still has at least 65 characters after trimming, so it is refused without being read to its
  // end.
  std::array<char, kKeyHexSize + 3> bytes{};
  ~wipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<std::shared_ptr<const crypto::SecretBox>, core::Error> readSecretKeyFile(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return std::unexpected(
        keyFileError(path, "cannot be read: " + std::string(std::strerror(errno))));
  struct stat info {};
  // Checking the open descriptor, not the path, ties the answer to the very file that is read
  // below.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(keyFileError(path, "is not a regular file"));
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::unexpected(keyFileError(
        path, "may be read or written by others than its owner: make it so with chmod 600"));
  }
  wipedBuffer buffer;
  size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.bytes.data() + size, buffer.bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(
          keyFileError(path, "cannot be read: " + std::string(std::strerror(errno))));
    }
    size += static_cast<size_t>(n);
    if (n == 0 || size == buffer.bytes.size()) break;
  }
  ::close(fd);

  // A view into the buffer, so trimming makes no further copy of the key.
  std::string_view text(buffer.bytes.data(), size);
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::array<uint8_t, crypto::kSecretKeySize> key{};
  bool wellFormed = text.size() == kKeyHexSize;
  for (size_t i = 0; wellFormed && i < key.size(); ++i) {
    const int high = core::hexDigitValue(text[2 * i]);
    const int low = core::hexDigitValue(text[2 * i + 1]);
    wellFormed = high >= 0 && low >= 0;
    // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163.
    key[i] = static_cast<uint8_t>(wellFormed ? high << 4 | low : 0);
  }
  if (!wellFormed) {
    explicit_bzero(key.data(), key.size());
    return std::unexpected(
        keyFileError(path,
                     "must hold 64 hexadecimal characters (32 bytes), such as openssl rand -hex 32 "
                     "writes, and nothing else"));
  }
  auto box = crypto::SecretBox::create(key);
  explicit_bzero(key.data(), key.size());
  if (!box) return std::unexpected(box.error());
  return std::make_shared<const crypto::SecretBox>(std::move(*box));
}

}  // namespace havrel::app
