// Prints kPartTablesDictionary as part_dictionary.inc spells it: the text
// dictionary with entropy tables made from the sample parts on standard
// input, one per line.
#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "store/part_dictionary.inc"

int main() {
  std::string line, samples;
  std::vector<std::size_t> sizes;
  while (std::getline(std::cin, line)) {
    samples += line;
    sizes.push_back(line.size());
  }
  const auto& text = kf::store_detail::kPartDictionary;
  std::vector<char> dict(16384);
  ZDICT_params_t params{};
  params.compressionLevel = 1;
  params.dictID = 0x6b660002;
  const std::size_t n =
      ZDICT_finalizeDictionary(dict.data(), dict.size(), text.data(), text.size(), samples.data(),
                               sizes.data(), static_cast<unsigned>(sizes.size()), params);
  if (ZDICT_isError(n)) {
    std::fprintf(stderr, "%s\n", ZDICT_getErrorName(n));
    return 1;
  }
  for (std::size_t i = 0; i < n; i += 24) {
    std::printf("    \"");
    for (std::size_t j = i; j < n && j < i + 24; ++j) {
      std::printf("\\x%02x", static_cast<unsigned char>(dict[j]));
    }
    std::printf("\"\n");
  }
  std::printf("    %zu bytes\n", n);
}
