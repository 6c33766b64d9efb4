// The hosts' transcript formats: each host with a transcript reaches its
// ingest reader, the others are refused.
#include "hosts/host_transcript.h"

#include <gtest/gtest.h>

namespace kf::hosts {
namespace {

TEST(HostTranscript, EachHostReachesItsReaderOrIsRefused) {
  const struct {
    AgentHost host;
    std::string_view message;
  } cases[] = {
      {AgentHost::Codex, "Codex transcript produced no auditable response items"},
      {AgentHost::Gemini, "Gemini CLI transcript produced no auditable messages"},
      {AgentHost::Claude, "failed to normalize Claude Code transcript"},
      {AgentHost::Generic, "host does not define a transcript format"},
      {AgentHost::Auto, "host does not define a transcript format"},
  };
  for (const auto& c : cases) {
    auto out = normalize_host_transcript(c.host, R"({"x":1})");
    ASSERT_FALSE(out) << as_str(c.host);
    EXPECT_EQ(out.error().message(), c.message) << as_str(c.host);
  }
}

}  // namespace
}  // namespace kf::hosts
