/*
 * Checks the SVGs from qrCodeSVG by reading them back step by step: the markup is parsed into
 * elements, the path data is painted onto a grid of modules, and the grid is written as an image
 * that the zbarimg program decodes to bytes. Each step works on the result of the one before, and
 * the parser and the painter report a refusal through the caller's `why` string. Further tests
 * cover texts that must be refused and equal output from concurrent calls. The decoding test needs
 * zbarimg on the PATH and a writable temporary directory, where the fixture gives each test a
 * directory of its own.
 */
#include "feed/qr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace havrel::feed {
namespace {

namespace fs = std::filesystem;

struct SVGElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  // How many elements enclose this one: 0 for the root, 1 for its direct children.
  int depth = 0;

  // The attribute's value, empty when it is missing.
  std::string operator[](const std::string& name) const {
    // The method is const, and std::map's own operator[] would insert a missing name, so the
    // lookup goes through find.
    const auto it = attributes.find(name);
    return it == attributes.end() ? "" : it->second;
  }
};

// Reads the SVG as a tree of elements without text content: every tag closed in order, one root,
// attribute values quoted and free of markup. Returns the elements in document order, or nullopt
// with `why` set.
std::optional<std::vector<SVGElement>> parseQRSVG(const std::string& svg, std::string& why) {
  std::vector<SVGElement> elements;
  // Names of the elements not closed yet, innermost last; its size is the depth of the next
  // element.
  std::vector<std::string> open;
  int roots = 0;
  size_t i = 0;
  // Captures `i` by reference, so the reported offset is where parsing stood at the failure. The
  // returned nullopt converts to the function's optional.
  auto fail = [&](std::string reason) {
    why = reason + " at offset " + std::to_string(i);
    return std::nullopt;
  };
  while (i < svg.size()) {
    // Whitespace between tags counts as text too, so even a trailing newline is refused.
    if (svg[i] != '<') return fail("text outside a tag");
    // compare clamps its length to the end of the string, so a lone '<' as the last character is
    // handled without reading past it.
    if (svg.compare(i, 2, "</") == 0) {
      const size_t end = svg.find('>', i);
      if (end == std::string::npos) return fail("unterminated closing tag");
      const std::string name = svg.substr(i + 2, end - i - 2);
      if (open.empty() || open.back() != name) return fail("unbalanced </" + name + ">");
      open.pop_back();
      i = end + 1;
      continue;
    }
    SVGElement element;
    element.depth = static_cast<int>(open.size());
    ++i;
    while (i < svg.size() && std::isalpha(static_cast<unsigned char>(svg[i]))) {
      element.name += svg[i++];
    }
    if (element.name.empty()) return fail("tag without a name");
    // The short circuit counts only elements met while nothing is open, so nested elements never
    // raise `roots`.
    if (open.empty() && ++roots > 1) return fail("a second root element");
    bool selfClosing = false;
    while (true) {
      while (i < svg.size() && svg[i] == ' ') ++i;
      if (i >= svg.size()) return fail("unterminated tag");
      if (svg[i] == '>') {
        ++i;
        break;
      }
      if (svg.compare(i, 2, "/>") == 0) {
        selfClosing = true;
        i += 2;
        break;
      }
      // This finds the next =" however far away it is, perhaps in a later tag. The name check
      // below catches that: `<a b><c d="1"/>` gives the name `b><c d`, which holds a space and
      // angle brackets.
      const size_t eq = svg.find("=\"", i);
      if (eq == std::string::npos) return fail("attribute without a quoted value");
      const std::string name = svg.substr(i, eq - i);
      const size_t close = svg.find('"', eq + 2);
      if (close == std::string::npos) return fail("unterminated attribute value");
      // For `x="12"` starting at offset 0, eq is 1 and close is 5, so the value starts at 3 and is
      // 5 - 1 - 2 = 2 characters long.
      const std::string value = svg.substr(eq + 2, close - eq - 2);
      if (name.empty() || name.find_first_of(" <>\"") != std::string::npos) {
        return fail("malformed attribute name");
      }
      if (value.find_first_of("<&") != std::string::npos) return fail("markup in a value");
      // emplace leaves an existing entry alone and returns false, which exposes a repeated
      // attribute; XML does not allow one.
      if (!element.attributes.emplace(name, value).second) return fail("repeated " + name);
      i = close + 1;
    }
    // The name has to be copied before the next line moves the element away.
    if (!selfClosing) open.push_back(element.name);
    elements.push_back(std::move(element));
  }
  if (!open.empty()) return fail("<" + open.back() + "> left open");
  // A second root has failed already, so only input without any element gets here with a wrong
  // count.
  if (roots != 1) return fail("no root element");
  return elements;
}

// The module grid the path paints: true where a dark stroke covers a module. Each segment must be
// a horizontal stroke centred on a row, so it covers whole modules of exactly that row.
std::optional<std::vector<std::vector<bool>>> modulesOf(const std::string& d, int side,
                                                        std::string& why) {
  // Indexed as grid[row][column], that is y before x.
  std::vector<std::vector<bool>> grid(side, std::vector<bool>(side, false));
  double x = 0;
  double y = 0;
  size_t i = 0;
  // Reads one number at `i` and moves past it, or returns nullopt when none starts there. strtod
  // stops at the first character that cannot continue the number, so in "4.5h7" it reads 4.5 and
  // leaves the 'h' for the command loop. A comma is not skipped, so "4,4.5" is refused.
  auto number = [&]() -> std::optional<double> {
    while (i < d.size() && d[i] == ' ') ++i;
    const char* begin = d.c_str() + i;
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    i += static_cast<size_t>(end - begin);
    return value;
  };
  while (i < d.size()) {
    const char command = d[i++];
    if (command == 'M' || command == 'm') {
      const auto nx = number();
      const auto ny = number();
      if (!nx || !ny) {
        why = "move without two numbers";
        return std::nullopt;
      }
      // An upper-case move sets the pen position, a lower-case one is added to it.
      x = command == 'M' ? *nx : x + *nx;
      y = command == 'M' ? *ny : y + *ny;
    } else if (command == 'h') {
      const auto length = number();
      // A stroke one unit wide along y = 4.5 covers y from 4 to 5, which is row 4.
      const double row = y - 0.5;
      // The casts drop the fraction, so each comparison holds only for a whole number.
      if (!length || *length <= 0 || row != static_cast<int>(row) || x != static_cast<int>(x) ||
          *length != static_cast<int>(*length)) {
        why = "segment not on whole modules at " + std::to_string(x) + "," + std::to_string(y);
        return std::nullopt;
      }
      // Must come before the grid is indexed. The end x + length is exclusive and may therefore
      // equal `side`.
      if (row < 0 || row >= side || x < 0 || x + *length > side) {
        why = "segment outside the viewBox";
        return std::nullopt;
      }
      for (int col = static_cast<int>(x); col < static_cast<int>(x + *length); ++col) {
        grid[static_cast<size_t>(row)][col] = true;
      }
      // The pen stays at the segment's end, where a relative move starts: "M4 4.5h7m2 0h1" paints
      // columns 4 to 10 and then column 13.
      x += *length;
    } else {
      why = std::string("unexpected path command ") + command;
      return std::nullopt;
    }
  }
  return grid;
}

// What zbar reads from the grid drawn at a few pixels per module, as raw bytes; nullopt when it
// finds no QR code.
std::optional<std::string> decodeWithZbar(const std::vector<std::vector<bool>>& grid,
                                          const fs::path& file) {
  constexpr int kPixelsPerModule = 3;
  // A grid of 29 modules becomes an image of 87 by 87 pixels.
  const int pixels = static_cast<int>(grid.size()) * kPixelsPerModule;
  {
    // The block around the stream closes the file, so its buffer is flushed before zbarimg opens
    // it.
    std::ofstream out(file, std::ios::binary);
    // The header of a binary greyscale PGM: width, height and the largest value, followed by one
    // byte per pixel.
    out << "P5\n" << pixels << ' ' << pixels << "\n255\n";
    for (int py = 0; py < pixels; ++py) {
      for (int px = 0; px < pixels; ++px) {
        // Integer division maps pixels 0 to 2 to module 0, 3 to 5 to module 1 and so on; dark
        // modules become black, value 0.
        out.put(grid[py / kPixelsPerModule][px / kPixelsPerModule] ? '\0' : '\xff');
      }
    }
  }
  // Binary mode hands back the symbol's bytes as they are: no charset guess, no newline.
  const std::string command =
      "zbarimg -q --nodbus -Sdisable -Sqrcode.enable -Sbinary '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  // Filled by byte count rather than as a C string, so that NUL bytes in the symbol survive.
  std::string decoded;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) decoded.append(buffer, n);
  // pclose waits for the shell and returns its wait status. A shell that cannot find zbarimg exits
  // non-zero as well, so a missing program also ends as nullopt.
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return decoded;
}

class QRCodeSVGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "havrel-qr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed cleanup
    // does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// The largest 8-bit text of version 40 at level M.
const std::string kLargestText(2331, '~');

TEST_F(QRCodeSVGTest, DecodesBackToTheSameBytes) {
  const struct {
    const char* name;
    // A std::string with its own length, since one case contains a NUL that would cut a C string
    // short.
    std::string text;
  } cases[] = {
      {"short URL", "https://havrel.example/s/q"},
      {"subscription URL",
       "https://panel.havrel.example:8443/api/feed/"
       "3q2-7wFhXk_Zy0aB9cD8eF7gH6iJ5kL4mN3oP2qR1sT?format=clash"},
      {"vless link with a percent-encoded fragment",
       "vless://5f0c3e8a-6b1d-4c2e-9f7a-1d2e3f4a5b6c@edge-frankfurt-01.nodes.havrel.example:443"
       "?encryption=none&type=xhttp&security=tls&host=edge-frankfurt-01.nodes.havrel.example"
       "&path=%2Fhv%2Fx7Q2mZp9LkR4tW8yB3nC6vD1sF5gH0jK&mode=auto"
       "&sni=edge-frankfurt-01.nodes.havrel.example&fp=chrome&alpn=h2%2Chttp%2F1.1%2Ch3"
       "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20%E2%80%94%20Premium%20%28XHTTP%29%20"
       "%E2%80%A2%20alice%40example.org%20%E2%80%A2%20100%20GB%20%2F%2030%20days"},
      {"UTF-8 text", "Подписка — 订阅 — 🇩🇪 café ✓"},
      {"NUL and bytes that are not UTF-8", std::string("a\0b\xff\xfe z", 7)},
      {"largest text of level M", kLargestText},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const auto svg = qrCodeSVG(c.text);
    ASSERT_TRUE(svg.has_value()) << svg.error().message();
    EXPECT_EQ(svg->find(c.text), std::string::npos) << "the text is written into the SVG";

    std::string why;
    const auto elements = parseQRSVG(*svg, why);
    ASSERT_TRUE(elements.has_value()) << why << "\n" << *svg;
    // Fatal, because the three references below index into the vector.
    ASSERT_EQ(elements->size(), 3u) << *svg;
    const SVGElement& root = (*elements)[0];
    const SVGElement& background = (*elements)[1];
    const SVGElement& path = (*elements)[2];
    ASSERT_EQ(root.name, "svg");
    EXPECT_EQ(root["xmlns"], "http://www.w3.org/2000/svg");
    EXPECT_EQ(root.attributes.count("width") + root.attributes.count("height"), 0u);
    EXPECT_EQ(root["role"], "img");
    EXPECT_EQ(root["shape-rendering"], "crispEdges");
    int side = 0;
    // %*d reads the second number without storing it, so sscanf counts one conversion. The next
    // check compares the whole string, which makes the second number equal the first and rules out
    // anything after it.
    ASSERT_EQ(std::sscanf(root["viewBox"].c_str(), "0 0 %d %*d", &side), 1);
    EXPECT_EQ(root["viewBox"], "0 0 " + std::to_string(side) + " " + std::to_string(side));
    // Version v is 17 + 4v modules wide, from 21 for version 1 to 177 for version 40, not counting
    // the quiet zone on both sides.
    EXPECT_EQ((side - 2 * kQRQuietZone - 17) % 4, 0) << "not the width of a QR version";

    // The white background covers the whole viewBox, under the one path of dark modules.
    EXPECT_EQ(background.name, "rect");
    EXPECT_EQ(background.depth, 1);
    EXPECT_EQ(background.attributes.count("x") + background.attributes.count("y"), 0u);
    EXPECT_EQ(background["width"], std::to_string(side));
    EXPECT_EQ(background["height"], std::to_string(side));
    EXPECT_EQ(background["fill"], "#fff");
    ASSERT_EQ(path.name, "path");
    EXPECT_EQ(path.depth, 1);
    EXPECT_EQ(path["stroke"], "#000");

    const auto grid = modulesOf(path["d"], side, why);
    ASSERT_TRUE(grid.has_value()) << why;

    // A light margin of exactly kQRQuietZone modules: the finder patterns reach its inner edge
    // on all four sides.
    const int first = kQRQuietZone;
    const int last = side - kQRQuietZone - 1;
    // Start values beyond the opposite edges, so the first dark module replaces all four and a
    // grid without any fails the checks below.
    int top = side, left = side, bottom = -1, right = -1;
    for (int row = 0; row < side; ++row) {
      for (int col = 0; col < side; ++col) {
        if (!(*grid)[row][col]) continue;
        top = std::min(top, row);
        bottom = std::max(bottom, row);
        left = std::min(left, col);
        right = std::max(right, col);
      }
    }
    EXPECT_EQ(top, first);
    EXPECT_EQ(left, first);
    EXPECT_EQ(bottom, last);
    EXPECT_EQ(right, last);

    // The first two bits of the format information, beside the top-left finder, are the error
    // correction level under the format mask: dark then light only for level M.
    EXPECT_TRUE((*grid)[first + 8][first + 0]);
    // Level M is coded as 00 and the format mask begins with 10, so the two modules read 10.
    EXPECT_FALSE((*grid)[first + 8][first + 1]);

    const auto decoded = decodeWithZbar(*grid, dir_ / ("case" + std::to_string(n) + ".pgm"));
    ASSERT_TRUE(decoded.has_value()) << "zbar found no QR code";
    EXPECT_EQ(*decoded, c.text);
  }
}

// The largest text encodes in the test above, so the case of 2332 bytes here fixes the limit from
// the other side.
TEST_F(QRCodeSVGTest, RefusesTextsItCannotEncode) {
  const struct {
    const char* name;
    std::string text;
    const core::Error& error;
  } cases[] = {
      {"empty", "", ErrQREmptyText},
      {"one byte past level M's capacity", kLargestText + "~", ErrQRTooLong},
      {"far too long", std::string(100000, 'x'), ErrQRTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto svg = qrCodeSVG(c.text);
    ASSERT_FALSE(svg.has_value());
    EXPECT_TRUE(core::Is(svg.error(), c.error)) << svg.error().message();
  }
}

TEST_F(QRCodeSVGTest, EncodesTheSameFromManyThreads) {
  const std::vector<std::string> texts = {"https://havrel.example/s/one", std::string(600, 'a'),
                                          "vless://x@y:443#z", kLargestText};
  // Filled before any thread starts and only read afterwards, so the threads need no lock for it.
  std::vector<std::string> expected;
  for (const auto& text : texts) {
    const auto svg = qrCodeSVG(text);
    ASSERT_TRUE(svg.has_value()) << svg.error().message();
    expected.push_back(*svg);
  }
  constexpr int kThreads = 4;
  // One counter per thread, so no two threads write to the same element; they are read only after
  // the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread starts at a different text and moves on by one each round, so in a given
        // round number the four threads have four different texts: thread 3 in round 2 takes (3 +
        // 2) % 4 = 1.
        const size_t k = static_cast<size_t>(t + round) % texts.size();
        const auto svg = qrCodeSVG(texts[k]);
        if (!svg || *svg != expected[k]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace havrel::feed
