// `agent status` and `agent doctor`, and the whole install, status,
// uninstall cycle per host over settings that already hold other programs'
// content.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "install_fixture.h"

namespace kf::cli {
namespace {

using agent_test::InstallProject;
using agent_test::texts_of;

// Installs into the fixture's project, changes one thing on disk or in the state, and checks how
// status and doctor describe the result. status() returns the JSON report; only_entry() takes its
// single installation and file_entry() picks one file of that by kind, so a test can tell which
// part made the whole unhealthy. Agent() calls check the wording of the text report. The last test
// runs the full cycle for three hosts in one project, where each round must leave no policy or
// state behind for the next.
class AgentStatus : public InstallProject {
 protected:
  // The health entry of the only installation of the status report.
  JsonValue only_entry(const JsonValue& report) {
    // A helper that returns a value cannot use ASSERT, so a wrong count is noted here and the next
    // line keeps an empty list from being indexed.
    EXPECT_EQ(report["installations"].size(), 1u);
    return report["installations"].empty() ? JsonValue() : report["installations"][0];
  }
  JsonValue file_entry(const JsonValue& entry, const std::string& kind) {
    for (const JsonValue& f : entry["files"]) {
      if (f["kind"] == kind) return f;
    }
    // Null equals neither true nor false, so a kind that is absent fails the caller's comparison
    // whichever way it goes.
    return nullptr;
  }
};

TEST_F(AgentStatus, NoStateThenHostFilterAndGeneric) {
  const JsonValue none = status({});
  EXPECT_EQ(none["installed"], false);
  EXPECT_EQ(none["healthy"], false);
  // Having nothing installed is no error: ok stays true while installed and healthy are false.
  EXPECT_EQ(none["ok"], true);
  EXPECT_TRUE(none["installations"].empty());
  auto text = agent({"status"});
  EXPECT_EQ(
      text.out,
      "KestrelFin agent status\nScope: project\nInstalled: false\nHealthy: false\nRecords: 0\n");

  install({"--host", "generic"});
  install({"--host", "claude"});
  const JsonValue all = status({});
  EXPECT_EQ(all["installations"].size(), 2u);
  EXPECT_EQ(all["healthy"], true);
  const JsonValue generic = only_entry(status({"--host", "generic"}));
  // Generic registers no MCP server, and that does not count against its health.
  EXPECT_EQ(generic["healthy"], true);
  EXPECT_EQ(generic["mcp_registered"], false);
  // A filter that matches no record reads as not installed, although two other hosts are.
  EXPECT_EQ(status({"--host", "codex"})["installed"], false);
}

TEST_F(AgentStatus, EditedPolicyAndLinkedMcpFile) {
  install({"--host", "claude"});
  // The added line is a comment, so the policy still means the same. The check is on content, and
  // a single edited file makes the entry unhealthy even though the skill still matches.
  write("kestrelfin.toml", read("kestrelfin.toml") + "# note\n");
  JsonValue entry = only_entry(status({}));
  EXPECT_EQ(file_entry(entry, "policy")["owned_content_matches"], false);
  EXPECT_EQ(file_entry(entry, "agent_skill")["owned_content_matches"], true);
  EXPECT_EQ(entry["healthy"], false);
  // The text says why, naming the file.
  const std::string edited = agent({"status"}).out;
  EXPECT_NE(
      edited.find("\n- claude: needs attention (the policy " + abs("kestrelfin.toml") +
                  " differs from what install wrote); reads " + abs(".claude") + "; hooks run"),
      std::string::npos)
      << edited;

  // The link's target gets the very text that install wrote, so only the link itself can make the
  // server count as not registered.
  const std::string mcp = read(".mcp.json");
  write_file("elsewhere.json", mcp);
  std::filesystem::remove(abs(".mcp.json"));
  std::filesystem::create_symlink(abs("elsewhere.json"), abs(".mcp.json"));
  EXPECT_EQ(only_entry(status({}))["mcp_registered"], false);
  // The policy is still edited at this point, so this reason comes after that one, joined by a
  // semicolon.
  EXPECT_NE(
      agent({"status"})
          .out.find("; the kestrelfin MCP server is not registered in " + abs(".mcp.json") + ")"),
      std::string::npos);
}

// The text names the settings file and says what is wrong with it.
TEST_F(AgentStatus, SettingsReasonSaysWhatIsWrongWithTheFile) {
  install({"--host", "claude"});
  const std::string settings = abs(".claude/settings.local.json");
  const std::string installed = read(".claude/settings.local.json");
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: the file is removed
    std::string reason;
  } cases[] = {
      {"removed", std::nullopt, "the settings file " + settings + " is missing"},
      {"not JSON", "{\"hooks\": ",
       "the settings file " + settings + " cannot be read as Claude Code reads it: "},
      {"hooks taken out", "{}", "the KestrelFin hooks are missing from " + settings},
  };
  // Each reason is matched as a prefix. The one for unreadable JSON ends in a colon because
  // details follow that the test does not fix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, and the first one leaves it that way.
    std::filesystem::remove(abs(".claude/settings.local.json"));
    if (c.text) write_file(".claude/settings.local.json", *c.text);
    const std::string out = agent({"status"}).out;
    EXPECT_NE(out.find("- claude: needs attention (" + c.reason), std::string::npos) << out;
  }
  write_file(".claude/settings.local.json", installed);
  // Putting the installed text back restores health, so the cases changed nothing but this file
  // and status itself altered no record.
  EXPECT_EQ(only_entry(status({}))["healthy"], true);
}

TEST_F(AgentStatus, ModifiedPathWithoutManagedHooksIsNotConfigured) {
  install({"--host", "claude"});
  JsonValue state = read_json(".kestrelfin/agent-install.json");
  // Only the record loses its hooks; the settings file still holds them. Without recorded hooks
  // there is nothing to compare, and the file must not pass as configured just because an empty
  // list has no mismatch.
  state["installations"][0]["managed_hooks"] = JsonValue::array();
  write(".kestrelfin/agent-install.json", json::to_pretty_text(state));
  const JsonValue entry = only_entry(status({}));
  EXPECT_EQ(file_entry(entry, "host_settings")["configured"], false);
  EXPECT_EQ(file_entry(entry, "host_settings")["exists"], true);
  EXPECT_EQ(entry["healthy"], false);
}

TEST_F(AgentStatus, CaptureConsistencyFollowsThePolicy) {
  install({"--host", "claude"});
  std::string policy = read("kestrelfin.toml");
  const std::size_t at = policy.find("mode = \"coach\"");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of the text found above, from mode to the closing quote.
  policy.replace(at, 14, "mode = \"off\"");
  write("kestrelfin.toml", policy);
  JsonValue entry = only_entry(status({}));
  // The record still says what install set up, while the policy has since turned capture off. The
  // two disagree, and that is what capture_consistent reports.
  EXPECT_EQ(entry["automatic_capture"], true);
  EXPECT_EQ(entry["policy_automatic_capture"], false);
  EXPECT_EQ(entry["capture_consistent"], false);

  // An install made in mode off records no hooks: consistent.
  uninstall({});
  install({"--host", "claude", "--mode", "off"});
  entry = only_entry(status({}));
  EXPECT_EQ(entry["automatic_capture"], false);
  // Here record and policy both say no capture. Health asks that they agree, not that capture is
  // on.
  EXPECT_EQ(entry["capture_consistent"], true);
  EXPECT_EQ(entry["healthy"], true);

  write("kestrelfin.toml", "min_steps = 1\n");
  // An invalid policy shows up in the report's fields, and the command still delivers its report.
  const JsonValue invalid = status({});
  EXPECT_EQ(invalid["ok"], false);
  EXPECT_EQ(invalid["healthy"], false);
  EXPECT_EQ(invalid["policy"]["valid"], false);
}

TEST_F(AgentStatus, InvalidStateIsReportedNotRaised) {
  // An empty state file is not the same as none: a missing file leaves ok true, an empty one is
  // invalid. Uninstall refuses such a state, while status and doctor describe it.
  write_file(".kestrelfin/agent-install.json", "");
  const JsonValue r = status({});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(texts_of(r["warnings"]), std::vector<std::string>{"invalid installation state"});
  auto doctor = agent({"doctor", "--format", "json"});
  ASSERT_TRUE(doctor.ok) << doctor.error;
  EXPECT_EQ(doctor.json["warnings"][0],
            "installation state is invalid: " + abs(".kestrelfin/agent-install.json"));
}

TEST_F(AgentStatus, DoctorWithoutPolicyAndTheAutoHost) {
  auto text = agent({"doctor"});
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_NE(text.out.find("\nPolicy: missing\nAuto host: generic\nInstallations: 0\nStatus: ok"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.starts_with("KestrelFin 1.1.0\nExecutable: "));

  std::filesystem::create_directories(abs(".claude"));
  // Both a Claude folder and a codex program are present now. Doctor must name the same host that
  // install would choose, and the program wins.
  fake_executable("codex");
  auto json = agent({"doctor", "--format", "json"});
  ASSERT_TRUE(json.ok) << json.error;
  EXPECT_EQ(json.json["auto_host"], "codex");
  // A missing policy is only a warning, so ok remains true below.
  EXPECT_EQ(texts_of(json.json["warnings"]),
            std::vector<std::string>{"no project kestrelfin.toml; run `kestrelfin agent install`"});
  // The hosts come in a fixed order: entry 0 is the one whose program was just made, entry 1 the
  // one whose folder was.
  EXPECT_EQ(json.json["hosts"][0]["executable"], abs("bin/codex"));
  EXPECT_EQ(json.json["hosts"][1]["project_config"], true);
  EXPECT_EQ(json.json["hosts"][2]["detected"], false);
  EXPECT_EQ(json.json["image_root"], nullptr);
  EXPECT_EQ(json.json["ok"], true);
}

// Install twice, status, uninstall twice, over settings that already hold
// other programs' handlers and keys: the repeats write nothing and at the
// end every foreign value is as it was.
TEST_F(AgentStatus, CycleLeavesForeignContentAsItWas) {
  const JsonValue foreign_hooks =
      json::read_json_document(
          R"({"SessionStart": [{"hooks": [{"type": "command", "command": "other"}]}]})")
          .value();
  const JsonValue foreign_mcp = json::read_json_document(R"({"other": {"command": "x"}})").value();
  struct HostFilesSetUp {
    const char* host;
    const char* settings;
    const char* mcp;
  } const hosts[] = {{"claude", ".claude/settings.local.json", ".mcp.json"},
                     {"codex", ".codex/hooks.json", ".codex/config.toml"},
                     {"gemini", ".gemini/settings.json", ".gemini/settings.json"}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    // Clears what the previous host left, such as its settings backups. Otherwise the check for a
    // backup at the end of the round could pass on an old file.
    std::filesystem::remove_all(abs(".claude"));
    std::filesystem::remove_all(abs(".codex"));
    std::filesystem::remove_all(abs(".gemini"));
    std::filesystem::remove_all(abs(".agents"));
    JsonValue settings = JsonValue::object();
    settings["hooks"] = foreign_hooks;
    settings["theme"] = "dark";
    // Gemini keeps hooks and servers in one file, so the foreign server has to go into the
    // settings here; writing a second file to the same path would wipe out the foreign hooks.
    if (std::string(h.mcp) == h.settings) settings["mcpServers"] = foreign_mcp;
    write_file(h.settings, json::to_pretty_text(settings));
    if (std::string(h.mcp) == ".mcp.json") {
      JsonValue mcp = JsonValue::object();
      mcp["mcpServers"] = foreign_mcp;
      write_file(h.mcp, json::to_pretty_text(mcp));
    } else if (std::string(h.mcp) == ".codex/config.toml") {
      write_file(h.mcp, "model = \"o3\"");  // no final line feed
    }

    EXPECT_EQ(install({"--host", h.host})["changed"], true);
    // Taken after the first install, so the repeat is measured against the installed files and not
    // the starting ones.
    const auto installed = snapshot();
    EXPECT_EQ(install({"--host", h.host})["changed"], false);
    EXPECT_EQ(snapshot(), installed);
    EXPECT_EQ(status({"--host", h.host})["healthy"], true);

    uninstall({"--host", h.host});
    const auto removed = snapshot();
    const JsonValue again = uninstall({"--host", h.host});
    EXPECT_EQ(texts_of(again["actions"]),
              std::vector<std::string>{"no matching recorded installation"});
    EXPECT_EQ(snapshot(), removed);

    // Besides checking the uninstall, this gives the next host a project without policy or state.
    EXPECT_FALSE(exists("kestrelfin.toml"));
    EXPECT_FALSE(exists(".kestrelfin/agent-install.json"));
    const JsonValue after = read_json(h.settings);
    EXPECT_EQ(after["theme"], "dark");
    EXPECT_EQ(after["hooks"]["SessionStart"], foreign_hooks["SessionStart"]);
    for (const auto& [event, groups] : after["hooks"].items()) {
      // Other events may stay behind as empty lists, but none may still hold a group.
      if (event != "SessionStart") {
        EXPECT_TRUE(groups.empty()) << event;
      }
    }
    // The line feed added before the Codex block goes with it; backups stay.
    if (std::string(h.mcp) == ".codex/config.toml") {
      EXPECT_EQ(read(h.mcp), "model = \"o3\"");
    } else {
      EXPECT_EQ(read_json(h.mcp)["mcpServers"], foreign_mcp);
    }
    const std::filesystem::path settings_path(h.settings);
    // Looks for the name up to .bak. and leaves the rest open. These settings existed before
    // install, so a backup must remain.
    EXPECT_FALSE(files_starting(settings_path.parent_path().string(),
                                settings_path.filename().string() + ".bak.")
                     .empty());
    // Hosts keep the skill in different folders, so both places are checked for each of them.
    EXPECT_FALSE(exists(".agents/skills/kestrelfin"));
    EXPECT_FALSE(exists(".claude/skills/kestrelfin"));
  }
}

}  // namespace
}  // namespace kf::cli
