// havrel_ui_embed OUTPUT ROOT FILE...: reads each FILE (a path under the folder ROOT), builds the
// bundle and writes its C++ source to OUTPUT. Run by the build whenever a file of ui/ changes;
// any error stops the build with one line naming the file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/embed/bundle_builder.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "havrel_ui_embed: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace embed = havrel::ui::embed;
  if (argc < 3) return fail("usage: havrel_ui_embed OUTPUT ROOT FILE...");
  const fs::path output = argv[1];
  const fs::path root = fs::weakly_canonical(argv[2]);
  std::vector<embed::SourceFile> files;
  for (int i = 3; i < argc; ++i) {
    const fs::path path = fs::weakly_canonical(argv[i]);
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return fail(path.string() + " is not under " + root.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::ostringstream body;
    if (in.peek() != std::ifstream::traits_type::eof()) body << in.rdbuf();
    if (in.bad() || !body) return fail("cannot read " + path.string());
    files.push_back({.path = relative.generic_string(), .body = std::move(body).str()});
  }
  auto bundle = embed::buildBundle(std::move(files));
  if (!bundle) return fail(bundle.error().message());
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << embed::renderSource(*bundle);
    if (!out) return fail("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
