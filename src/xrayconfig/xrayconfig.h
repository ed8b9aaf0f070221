// The VLESS link templates of the Xray proxy core, kept as text files beside this header and
// compiled into the program. Placeholders are written ${NAME}.
#pragma once

#include <string_view>

namespace havrel::xrayconfig {

// VLESS over XHTTP with TLS; one line followed by a line break.
std::string_view VLESSXHTTPScheme();
// VLESS over TCP with TLS and the XTLS Vision flow; one line followed by a line break.
std::string_view VLESSTCPScheme();

}  // namespace havrel::xrayconfig
