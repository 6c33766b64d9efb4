// Which hook entries of Claude Code settings are the coach's, and backup
// names of settings files that never overwrite an earlier backup.
#include "hosts/setup/claude_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "hosts/setup/settings_text.h"
#include "platform/files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kf::hosts {
namespace {

TEST(ClaudeSettings, OwnershipNeedsTheCommandAndClaudeBeforeHook) {
  const struct {
    JsonValue entry;
    bool owned;
  } cases[] = {
      {{{"command", "kestrelfin"}, {"args", {"claude", "hook", "session-start"}}}, true},
      {{{"command", "kestrelfin"}, {"args", {"claude", 5, "hook"}}}, true},
      {{{"command", "kestrelfin"}, {"args", {"x", "claude", "hook", "y"}}}, true},
      {{{"command", "kestrelfin"}, {"args", {"agent", "hook"}}}, false},
      {{{"command", "kestrelfin"}, {"args", {"hook", "claude"}}}, false},
      {{{"command", "kestrelfin"}, {"args", {"claude", "x", "hook"}}}, false},
      {{{"command", "kestrelfin claude hook session-end"}}, false},
      {{{"command", "/usr/bin/kestrelfin"}, {"args", {"claude", "hook"}}}, true},
      {{{"command", "'/opt/my tools/kestrelfin'"}, {"args", {"claude", "hook"}}}, true},
      {{{"command", "/usr/bin/other"}, {"args", {"claude", "hook"}}}, false},
      {{{"command", "kestrelfin"}, {"args", "claude hook"}}, false},
      {JsonValue(1), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_claude_hook_invocation(cases[i].entry), cases[i].owned) << "case " << i;
  }
}

TEST(ClaudeSettings, BackupNamesNeverOverwriteAnEarlierBackup) {
  test::TempDir dir;
  test::FakeClock clock(std::chrono::sys_days{std::chrono::March / 4 / 2026} +
                        std::chrono::hours(9) + std::chrono::minutes(5) + std::chrono::seconds(7) +
                        std::chrono::milliseconds(900));
  const std::string path = dir.file("settings.json");
  const std::string stamp = dir.file("settings.json.bak.20260304090507");
  EXPECT_EQ(settings_backup_path(path, "bak", clock), stamp);
  ASSERT_TRUE(platform::write_file_atomic(stamp, "1"));
  EXPECT_EQ(settings_backup_path(path, "bak", clock), stamp + ".1");
  ASSERT_TRUE(platform::write_file_atomic(stamp + ".1", "2"));
  EXPECT_EQ(settings_backup_path(path, "bak", clock), stamp + ".2");
  // A backup name too long for the file system is returned for the write to
  // fail, not searched past for ever.
  const std::string long_name = dir.file(std::string(240, 'x'));
  EXPECT_EQ(settings_backup_path(long_name, "bak", clock), long_name + ".bak.20260304090507");
  // A file name that is not UTF-8 falls back to settings.json.
  EXPECT_EQ(settings_backup_path(dir.file("\xff.json"), "invalid", clock),
            dir.file("settings.json.invalid.20260304090507"));
}

}  // namespace
}  // namespace kf::hosts
