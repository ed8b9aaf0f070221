// Passwords read from files, so they never appear on a command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::app {

// The content of a password file without its final line break ("\n" or "\r\n"); refused when the
// file cannot be read, is empty or holds a NUL byte. The error names the file and whose password
// it holds (`owner`, such as "SMTP"), never its content.
std::expected<std::string, core::Error> readPasswordFile(const std::string& path,
                                                         std::string_view owner);

}  // namespace havrel::app
