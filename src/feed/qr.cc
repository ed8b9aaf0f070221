#include "feed/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

namespace havrel::feed {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The dark modules as one path of horizontal strokes one module wide, centred on each row, so a
// run of dark modules costs one segment. A row starts with an absolute move and continues with
// moves relative to the end of the run before.
std::string darkModulesPath(const QRcode& code) {
  const int width = code.width;
  std::string d;
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code.data + static_cast<size_t>(y) * static_cast<size_t>(width);
    int pen = -1;
    int x = 0;
    while (x < width) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (row[x] & 1) != 0) ++x;
      if (pen < 0) {
        d += 'M' + std::to_string(start + kQRQuietZone) + ' ' + std::to_string(y + kQRQuietZone) +
             ".5";
      } else {
        d += 'm' + std::to_string(start - pen) + " 0";
      }
      d += 'h' + std::to_string(x - start);
      pen = x;
    }
  }
  return d;
}

}  // namespace

const core::Error ErrQREmptyText("empty text for a QR code");
const core::Error ErrQRTooLong("text too long for a QR code");
const core::Error ErrQREncodeFailed("QR encoding failed");

std::expected<std::string, core::Error> qrCodeSVG(std::string_view text) {
  if (text.empty()) return std::unexpected(ErrQREmptyText);
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(ErrQRTooLong);

  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  const int reason = errno;
  if (!code) {
    if (reason == ERANGE) return std::unexpected(ErrQRTooLong);
    return std::unexpected(core::wrapWithMessage(
        ErrQREncodeFailed, "QR encoding failed: " + std::generic_category().message(reason)));
  }

  const std::string side = std::to_string(code->width + 2 * kQRQuietZone);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + ' ' + side +
                    "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">";
  svg += "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>";
  svg += "<path stroke=\"#000\" d=\"" + darkModulesPath(*code) + "\"/></svg>";
  return svg;
}

}  // namespace havrel::feed
