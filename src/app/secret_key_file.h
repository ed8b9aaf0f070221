// The secret key TOTP secrets are sealed with at rest, read from a file so it never appears on a
// command line, in the environment or in a log line.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/error.h"
#include "crypto/secret_box.h"

namespace havrel::app {

// The key in the file at `path`: exactly 64 hexadecimal characters (the 32 bytes of the key, as
// `openssl rand -hex 32` writes them), optionally followed by one line break. Refused: a file that
// cannot be read, that its group or others may read or write (the key would not be the owner's
// alone), and any other content. The error names the file and what is wrong, never the content.
std::expected<std::shared_ptr<const crypto::SecretBox>, core::Error> readSecretKeyFile(
    const std::string& path);

}  // namespace havrel::app
