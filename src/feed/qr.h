// QR codes of subscription and share links, drawn as SVG for the portal to show. The encoder is
// libqrencode, whose Debian build guards its shared Reed-Solomon tables with a mutex, so
// qrCodeSVG is safe from any thread without a lock of ours.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::feed {

// Modules of light margin around the symbol on each side, the width QR readers expect.
inline constexpr int kQRQuietZone = 4;

extern const core::Error ErrQREmptyText;     // "empty text for a QR code"
extern const core::Error ErrQRTooLong;       // "text too long for a QR code"
extern const core::Error ErrQREncodeFailed;  // "QR encoding failed"

// A standalone SVG of `text`'s bytes as a QR code: 8-bit mode, error correction level M, the
// smallest version they fit. The viewBox counts modules, the quiet zone included, and the image
// has no size of its own, so the page scales it. The text never appears in the SVG: it may be a
// secret link. Errors: ErrQREmptyText; ErrQRTooLong past the 2331 bytes of version 40 at level
// M; ErrQREncodeFailed (as the cause, with the system's reason) when libqrencode fails otherwise.
std::expected<std::string, core::Error> qrCodeSVG(std::string_view text);

}  // namespace havrel::feed
