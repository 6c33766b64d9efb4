// Running a test inside a private network namespace, for the export
// deliveries: the guard refuses loopback, so the server, the client and the
// HTTP stubs meet on 198.18.0.1, an address the guard lets through, added to
// the namespace's own lo. Nothing inside can reach the machine's networks.
//
// A test calls KF_RUN_IN_EXPORT_NETNS() first: outside the namespace that
// runs the test binary again, filtered to this one test, under
// `unshare -rn` (a user namespace mapping the caller to root, and a fresh
// network namespace), expects it to pass there and returns; where no
// namespace can be made, the test is skipped with the reason.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace kf::test {

inline constexpr const char* kExportNetnsAddress = "198.18.0.1";
inline constexpr const char* kExportNetnsEnv = "KF_EXPORT_NETNS_CHILD";

// lo up and the address added, then the given command.
inline constexpr const char* kExportNetnsSetup =
    "ip link set lo up && ip addr add 198.18.0.1/32 dev lo && exec \"$@\"";

inline bool in_export_netns() { return std::getenv(kExportNetnsEnv) != nullptr; }

// Why no namespace can be made here; none when one can (probed once).
inline const std::optional<std::string>& export_netns_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    try {
      ChildProcess probe({{"unshare", "-rn", "sh", "-c", kExportNetnsSetup, "sh", "true"}, {}, {}});
      const auto status = probe.wait_exit(std::chrono::seconds(20));
      if (status && *status == 0) return std::nullopt;
      return "`unshare -rn` with `ip` could not set up a network namespace: " + probe.stderr_text();
    } catch (const std::exception& e) {
      return std::string("cannot start `unshare`: ") + e.what();
    }
  }();
  return reason;
}

// The current test once more, inside a fresh namespace; fails this test when
// it fails there.
inline void rerun_in_export_netns() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0) << "cannot find the test binary";
  // The one test runs whole in the child: a shard of a sharded run would
  // hold none of it.
  ChildProcess child({{"unshare", "-rn", "sh", "-c", kExportNetnsSetup, "sh", std::string(self),
                       filter, "--gtest_color=no"},
                      {},
                      {{kExportNetnsEnv, std::string("1")},
                       {"GTEST_TOTAL_SHARDS", std::nullopt},
                       {"GTEST_SHARD_INDEX", std::nullopt}}});
  const auto status = child.wait_exit(std::chrono::seconds(90));
  if (!status) child.kill();
  EXPECT_EQ(status.value_or(-1), 0) << "in the namespace:\n"
                                    << child.stdout_text() << child.stderr_text();
  EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos)
      << child.stdout_text();
}

}  // namespace kf::test

#define KF_RUN_IN_EXPORT_NETNS()                                           \
  do {                                                                     \
    if (!::kf::test::in_export_netns()) {                                  \
      if (const auto& why = ::kf::test::export_netns_unavailable(); why) { \
        GTEST_SKIP() << *why;                                              \
      }                                                                    \
      ::kf::test::rerun_in_export_netns();                                 \
      return;                                                              \
    }                                                                      \
  } while (false)
