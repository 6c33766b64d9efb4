#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kf::platform {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The mappings of this process that carry the huge-page request ("hg" among
// their VmFlags), as [start, end) pairs.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised_ranges() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::string line;
  std::uintptr_t start = 0, end = 0;
  while (std::getline(smaps, line)) {
    std::uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> a >> dash >> b && dash == '-') {
      start = a;
      end = b;
    } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
      out.emplace_back(start, end);
    }
  }
  return out;
}

bool huge_pages_on_request() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  return text.find("[never]") == std::string::npos && !text.empty();
}

// Only the whole 2 MiB pages inside the buffer get the request, never a
// byte outside it; a buffer under 4 MiB gets none.
TEST(PreferHugePages, AdvisesOnlyTheWholeHugePagesInsideTheBuffer) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages here";
  const std::size_t mapped = 16 * kHugePage;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  const auto aligned = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
  // From 100 bytes past a huge-page boundary, for five and a half huge pages:
  // the four whole ones from the next boundary on.
  const std::uintptr_t start = aligned + 100;
  const std::size_t bytes = 11 * kHugePage / 2;
  prefer_huge_pages(reinterpret_cast<void*>(start), bytes);
  std::uintptr_t covered = 0;
  for (const auto& [a, b] : advised_ranges()) {
    if (b <= reinterpret_cast<std::uintptr_t>(base) ||
        a >= reinterpret_cast<std::uintptr_t>(base) + mapped) {
      continue;
    }
    EXPECT_EQ(a, aligned + kHugePage);
    EXPECT_EQ(b, aligned + 5 * kHugePage);
    covered += b - a;
  }
  EXPECT_EQ(covered, 4 * kHugePage);

  // Under 4 MiB: nothing asked.
  void* small = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(small, MAP_FAILED);
  prefer_huge_pages(small, 2 * kHugePage - 1);
  for (const auto& [a, b] : advised_ranges()) {
    EXPECT_FALSE(a < reinterpret_cast<std::uintptr_t>(small) + mapped &&
                 b > reinterpret_cast<std::uintptr_t>(small));
  }
  ::munmap(base, mapped);
  ::munmap(small, mapped);
}

}  // namespace
}  // namespace kf::platform
