// The project policy file "kestrelfin.toml": its record `AgentPolicy` with
// the defaults every missing key takes, where the file is found, the reader
// with its range, type and rule checks, the template text install writes,
// and the JSON description status and doctor print.
// Thread-safety: plain values; every reader loads the file afresh.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "platform/error.h"

namespace kf::hosts {

// How run transcripts are captured.
enum class CaptureMode : std::uint8_t { Auto, Manual, Off };
// Whether stored artifacts are redacted.
enum class PrivacyMode : std::uint8_t { LocalRedacted, Raw };

std::string_view as_str(CaptureMode v);
std::string_view as_str(PrivacyMode v);

struct QualityPolicy {
  // The task-quality verifier the project names; empty: none.
  std::string verifier;
  friend bool operator==(const QualityPolicy&, const QualityPolicy&) = default;
};

struct EnforcementPolicy {
  bool enabled = false;
  friend bool operator==(const EnforcementPolicy&, const EnforcementPolicy&) = default;
};

// The member defaults are the built-in default policy.
struct AgentPolicy {
  std::uint32_t schema_version = 1;
  AgentMode mode = AgentMode::Coach;
  CaptureMode capture = CaptureMode::Auto;
  bool hermetic = true;
  PrivacyMode privacy = PrivacyMode::LocalRedacted;
  bool persist_raw_content = false;
  std::string artifact_dir = ".kestrelfin/runs";
  std::uint64_t min_steps = 5;
  QualityPolicy quality;
  EnforcementPolicy enforcement;

  // Capture "auto" and a mode other than "off".
  bool captures_automatically() const {
    return capture == CaptureMode::Auto && mode != AgentMode::Off;
  }

  // The file text from the fixed template.
  std::string to_toml_text() const;

  friend bool operator==(const AgentPolicy&, const AgentPolicy&) = default;
};

// The nearest "kestrelfin.toml" of the working directory and its ancestors,
// else "kestrelfin.toml" in the working directory. Fails with "cannot
// determine current directory".
Result<std::string> project_policy_path();

// Reads, parses, maps and validates the file. Fails with "cannot read
// KestrelFin policy {}", "invalid TOML policy {}", "invalid KestrelFin policy
// fields in {}" (each with its cause) or one of the rule messages that begin
// with the path.
Result<AgentPolicy> load_agent_policy(const std::string& path);

// The JSON description of the policy file and, when it exists but does not
// load, the error text it holds as "error". Never fails.
std::pair<JsonValue, std::optional<std::string>> describe_policy_file(const std::string& path);

}  // namespace kf::hosts

namespace kf::json {

KF_JSON_ENUM(hosts::CaptureMode, "auto", "manual", "off");
KF_JSON_ENUM(hosts::PrivacyMode, "local-redacted", "raw");

}  // namespace kf::json
