/*
 * Reads a whole password file in binary mode, strips one trailing line end and refuses a result
 * that is empty or holds a NUL; `owner` only labels the error texts.
 */
#include "app/password_file.h"

#include <fstream>
#include <sstream>

namespace havrel::app {

std::expected<std::string, core::Error> readPasswordFile(const std::string& path,
                                                         std::string_view owner) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        core::Error("cannot read the " + std::string(owner) + " password file " + path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::unexpected(
        core::Error("cannot read the " + std::string(owner) + " password file " + path));
  std::string password = std::move(text).str();
  // "\r\n" is tested first so no '\r' is left behind. Only one line end goes: "abc\n\n" yields
  // "abc\n", and spaces are kept.
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  // Also catches a file holding nothing but a line end.
  if (password.empty()) {
    return std::unexpected(
        core::Error("the " + std::string(owner) + " password file " + path + " is empty"));
  }
  // Libraries take passwords as C strings; a NUL would cut one short without a word.
  if (password.find('\0') != std::string::npos) {
    return std::unexpected(
        core::Error("the " + std::string(owner) + " password file " + path + " holds a NUL byte"));
  }
  return password;
}

}  // namespace havrel::app
