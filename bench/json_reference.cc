// The reference the audit benchmark compares against: what a user would write
// to read a trace and write it back. Reads the file named on the command line,
// parses it with nlohmann::json and writes its dump to standard output.
// Exits 2 when the file cannot be read or parsed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_reference TRACE.json\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    std::fprintf(stderr, "not JSON: %s\n", argv[1]);
    return 2;
  }
  const std::string out = value.dump();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
