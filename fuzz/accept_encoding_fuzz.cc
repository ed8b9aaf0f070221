// The Accept-Encoding check that picks a file's gzip body, on a client's header. The input is
// "header\nother header\nbytes". Whatever the bytes, the answer ignores case and the blanks
// around list commas, codings other than gzip and "*" never change it, gzip refused by name
// (q=0 in any spelling) stays refused wherever it stands, two accepting lists accept together,
// and a lone gzip or "*" element with a well-formed qvalue accepts exactly when its weight is
// above zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "ui/serve.h"

namespace {

using havrel::fuzz::printable;
using havrel::ui::acceptsGzip;

std::string withCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string replaceAll(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (const char ch : text) {
    if (ch == from) {
      out += to;
    } else {
      out += ch;
    }
  }
  return out;
}

// Reads the bytes of `seed` one at a time, 0 once they run out.
struct Bytes {
  std::string_view seed;
  size_t at = 0;
  unsigned next() { return at < seed.size() ? static_cast<unsigned char>(seed[at++]) : 0u; }
};

// A coding that names gzip, in a spelling the bytes pick ("gzip", "X-GZip", ...).
std::string gzipCoding(Bytes& bytes) {
  std::string coding = bytes.next() % 2 == 0 ? "gzip" : "x-gzip";
  const unsigned caseBits = bytes.next();
  for (size_t i = 0; i < coding.size(); ++i) {
    if ((caseBits >> (i % 8) & 1) != 0) coding[i] = withCase(coding.substr(i, 1), true)[0];
  }
  return coding;
}

// Optional white space as a header may carry it around ';' and '='.
std::string_view blanks(Bytes& bytes) {
  static constexpr std::string_view kChoices[] = {"", "", " ", "\t", "  "};
  return kChoices[bytes.next() % 5];
}

// A well-formed qvalue: "0", "0.", "0.d", ..., "1", "1.", "1.0", ..., "1.000". Sets `nonzero`.
std::string qvalue(Bytes& bytes, bool& nonzero) {
  const bool one = bytes.next() % 2 == 0;
  std::string q = one ? "1" : "0";
  nonzero = one;
  const unsigned digits = bytes.next() % 5;  // 4: no '.' at all
  if (digits == 4) return q;
  q += '.';
  for (unsigned i = 0; i < digits; ++i) {
    const char digit = one ? '0' : static_cast<char>('0' + bytes.next() % 10);
    if (digit != '0') nonzero = true;
    q += digit;
  }
  return q;
}

// "<coding>;q=<qvalue>" with blanks the bytes pick, and sometimes a parameter before the weight.
std::string weighted(std::string_view coding, Bytes& bytes, bool& nonzero) {
  std::string element(coding);
  element += blanks(bytes);
  element += ';';
  if (bytes.next() % 3 == 0) element += " level=1;";
  element += blanks(bytes);
  element += bytes.next() % 2 == 0 ? 'q' : 'Q';
  element += '=';
  element += qvalue(bytes, nonzero);
  element += blanks(bytes);
  return element;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = havrel::fuzz::split(input, '\n');
  const std::string_view a = fields[0];
  const std::string_view b = fields.size() > 1 ? fields[1] : std::string_view{};
  Bytes bytes{fields.size() > 2 ? fields[2] : input};
  const std::string detail = "header: " + printable(a);
  const bool accepted = acceptsGzip(a);

  FUZZ_CHECK(acceptsGzip(withCase(a, true)) == accepted, detail);
  FUZZ_CHECK(acceptsGzip(withCase(a, false)) == accepted, detail);
  FUZZ_CHECK(acceptsGzip(replaceAll(a, ',', " ,\t")) == accepted, detail);
  if (accepted) {
    const std::string lower = withCase(a, false);
    FUZZ_CHECK(lower.find("gzip") != std::string::npos || lower.find('*') != std::string::npos,
               detail);
  }
  for (const std::string_view neutral : {"br", "identity;q=1", "*;q=0", "deflate, zstd;q=0.5"}) {
    const std::string with = std::string(a) + "," + std::string(neutral);
    FUZZ_CHECK(acceptsGzip(with) == accepted, "header: " + printable(with));
  }

  // gzip refused by name, before or after anything else.
  bool nonzero = false;
  std::string refusal = weighted(gzipCoding(bytes), bytes, nonzero);
  if (!nonzero) {
    for (const std::string& header :
         {std::string(a) + "," + refusal, refusal + "," + std::string(a)}) {
      FUZZ_CHECK(!acceptsGzip(header), "header: " + printable(header));
    }
  }

  // A lone element with a known weight.
  for (const std::string& coding : {gzipCoding(bytes), std::string("*")}) {
    const std::string element = weighted(coding, bytes, nonzero);
    FUZZ_CHECK(acceptsGzip(element) == nonzero, "element: " + printable(element));
    FUZZ_CHECK(acceptsGzip(coding) && acceptsGzip(" " + coding + " "), printable(coding));
  }

  // A list joined from two: it accepts when both do, and only when one does.
  const bool joined = acceptsGzip(std::string(a) + "," + std::string(b));
  const std::string both = detail + "\nother: " + printable(b);
  if (accepted && acceptsGzip(b)) FUZZ_CHECK(joined, both);
  if (joined) FUZZ_CHECK(accepted || acceptsGzip(b), both);
  return 0;
}
