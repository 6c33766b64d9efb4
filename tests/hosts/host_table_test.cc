// The host table holds only what `agent hook` can run: every hook group
// install adds names an event the command takes, and the host hands a
// transcript over only at events that end a run and that install hooks.
#include "hosts/host_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kf::hosts {
namespace {

TEST(HostTable, HookGroupsAndTranscriptEventsAreOnesTheHookRuns) {
  for (const HostFacts& row : kHostTable) {
    SCOPED_TRACE(row.display_name);
    EXPECT_EQ(host_facts(row.host), &row);
    std::set<std::string_view> keys;
    std::set<std::string_view> events;
    for (const HookSpec& spec : row.hook_groups) {
      EXPECT_TRUE(keys.insert(spec.key).second) << spec.key;
      events.insert(spec.event);
      EXPECT_NE(std::find(kHookEventTexts.begin(), kHookEventTexts.end(), spec.event),
                kHookEventTexts.end())
          << spec.event;
      EXPECT_EQ(spec.name.empty(), row.hook_shape == HookShape::StatusMessage) << spec.key;
    }
    EXPECT_FALSE(row.transcript_events.empty());
    for (const HookEvent event : row.transcript_events) {
      EXPECT_TRUE(is_terminal(event)) << as_str(event);
      EXPECT_TRUE(events.contains(as_str(event))) << as_str(event);
      EXPECT_TRUE(host_hands_over_transcript(row.host, event));
    }
  }
  EXPECT_EQ(host_facts(AgentHost::Generic), nullptr);
  EXPECT_FALSE(host_hands_over_transcript(AgentHost::Generic, HookEvent::SessionEnd));
}

}  // namespace
}  // namespace kf::hosts
