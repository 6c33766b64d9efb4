/*
 * Finds, reads, checks and describes the project's TOML policy. Loading runs in fixed stages:
 * load_agent_policy reads the bytes and checks their encoding, parses them, picks the table that
 * holds the settings, hands it to map_policy_table for type and range checks, and last lets
 * validate_policy apply the rules on the finished values. The first failure ends the load, so a
 * caller gets either a fully checked policy or one error. describe_policy_file runs the same load
 * and turns either result into JSON, while to_toml_text goes the other way, from record to file
 * text. No state is kept between calls.
 */
#include "hosts/agent_policy.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// What a TOML value is, for "invalid type" messages.
std::string_view toml_kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "value";
  }
}

// Names the key, the kind found and the kind wanted: a string under min_steps gives "min_steps:
// invalid type: string, expected u64".
std::unexpected<Error> policy_type_error(std::string_view key, const toml::node& node,
                                         std::string_view expected) {
  return fail(
      fmt::format("{}: invalid type: {}, expected {}", key, toml_kind_name(node), expected));
}

// The reading of one policy table: each known key mapped with its checks,
// every other key ignored.
struct PolicyTableReader {
  // Held by reference, so a reader must not outlive its table; the ones made for sub-tables below
  // live for a single expression.
  const toml::table& table;

  const toml::node* find(std::string_view key) const { return table.get(key); }

  // A missing key is a success that leaves `out` as the caller set it, which is how the defaults
  // of AgentPolicy survive a file that sets only some keys. A value of the wrong type fails and
  // leaves `out` untouched too. The other read functions keep the same contract.
  Status read_bool(std::string_view key, bool& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    const auto* value = node->as_boolean();
    if (value == nullptr) return policy_type_error(key, *node, "a boolean");
    out = value->get();
    return {};
  }

  Status read_text(std::string_view key, std::string& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    const auto* value = node->as_string();
    if (value == nullptr) return policy_type_error(key, *node, "a string");
    out = value->get();
    return {};
  }

  // `width` is only the name shown in messages, such as "u32"; the limit itself comes from U, so
  // the two must be kept in step at each call.
  template <class U>
  Status read_unsigned(std::string_view key, U& out, std::string_view width) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    const auto* value = node->as_integer();
    if (value == nullptr) return policy_type_error(key, *node, fmt::format("{}", width));
    const std::int64_t v = value->get();
    // The sign is tested before the cast, because -1 cast to 64 bits is 18446744073709551615,
    // which is not above the limit of a u64 and would pass. For a u32 the second test refuses
    // 4294967296 and lets 4294967295 through.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      return fail(fmt::format("{}: invalid value: integer `{}`, expected {}", key, v, width));
    }
    out = static_cast<U>(v);
    return {};
  }

  template <class E>
  Status read_enum(std::string_view key, E& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    const auto* value = node->as_string();
    const auto& texts = json::EnumTraits<E>::texts;
    // Two different failures: a value that is not a string is a type error, while a string that
    // matches no variant goes on to the message built from the accepted texts.
    if (value == nullptr) return policy_type_error(key, *node, "a string variant");
    if (auto e = json::enum_from_text<E>(value->get())) {
      out = *e;
      return {};
    }
    return fail(fmt::format(
        "{}: {}", key, json::unknown_variant_message(value->get(), texts.data(), texts.size())));
  }

  // A sub-table (standard or inline); none when the key is missing.
  Result<const toml::table*> sub_table(std::string_view key) const {
    const toml::node* node = find(key);
    if (node == nullptr) return nullptr;
    const auto* sub = node->as_table();
    // A key that is present but holds something else is an error, so quality = "x" is not mistaken
    // for a missing section.
    if (sub == nullptr) return policy_type_error(key, *node, "a table");
    return sub;
  }
};

Result<AgentPolicy> map_policy_table(const toml::table& table) {
  AgentPolicy p;
  const PolicyTableReader r{table};
  // Each read runs only while `st` is a success, so the first bad key in this order is the one
  // reported and the later ones are not looked at.
  Status st = r.read_unsigned("schema_version", p.schema_version, "u32");
  if (st) st = r.read_enum("mode", p.mode);
  if (st) st = r.read_enum("capture", p.capture);
  if (st) st = r.read_bool("hermetic", p.hermetic);
  if (st) st = r.read_enum("privacy", p.privacy);
  if (st) st = r.read_bool("persist_raw_content", p.persist_raw_content);
  if (st) st = r.read_text("artifact_dir", p.artifact_dir);
  if (st) st = r.read_unsigned("min_steps", p.min_steps, "u64");
  if (!st) return fail(std::move(st.error()));
  auto quality = r.sub_table("quality");
  if (!quality) return fail(std::move(quality.error()));
  // The result holds a pointer: null means the section is missing and the default verifier stays,
  // otherwise **quality is the table itself.
  if (*quality != nullptr) {
    if (auto s = PolicyTableReader{**quality}.read_text("verifier", p.quality.verifier); !s) {
      // The inner message names only the key "verifier", so the section name is put around it to
      // show where the key stands.
      return fail(Error::with_cause("quality", s.error()));
    }
  }
  auto enforcement = r.sub_table("enforcement");
  if (!enforcement) return fail(std::move(enforcement.error()));
  if (*enforcement != nullptr) {
    if (auto s = PolicyTableReader{**enforcement}.read_bool("enabled", p.enforcement.enabled); !s) {
      return fail(Error::with_cause("enforcement", s.error()));
    }
  }
  return p;
}

// Whether `dir` is a relative path of ordinary names. Forward and backward
// slashes both separate; a drive prefix ("C:"), a root or a leading "."
// component, and ".." anywhere, are refused. Empty names and later "."
// names are dropped by the walk.
bool is_confined_relative_path(std::string_view dir) {
  // Works on a copy so that both separators split alike: "runs\..\x" becomes "runs/../x" and is
  // refused for its ".." component, while the policy keeps the text as written.
  std::string slashed(dir);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // A letter and a colon are refused even with no slash after them, so "C:runs" fails here,
  // whatever the split below would make of it.
  if (slashed.size() >= 2 && slashed[1] == ':' &&
      ((slashed[0] >= 'A' && slashed[0] <= 'Z') || (slashed[0] >= 'a' && slashed[0] <= 'z'))) {
    return false;
  }
  for (const auto& part : platform::path_components(slashed)) {
    if (part.kind != platform::PathComponent::Kind::normal) return false;
  }
  return true;
}

// Runs after the mapping and so sees defaults as well as file values: a file without
// schema_version passes with the default 1. Each message already begins with `shown`, which is why
// load_agent_policy passes these errors on without a wrapper.
Status validate_policy(const AgentPolicy& p, const std::string& shown) {
  if (p.schema_version != 1) return fail(shown + " must use schema_version = 1");
  if (p.min_steps < 2) return fail(shown + " min_steps must be at least 2");
  // The trimming serves this test alone; a name that passes keeps its white space.
  if (text::trim_white_space(p.artifact_dir).empty()) {
    return fail(shown + " artifact_dir must not be empty");
  }
  if (!is_confined_relative_path(p.artifact_dir)) {
    return fail(shown + " artifact_dir must be a confined relative path");
  }
  // A rule across two keys: with privacy left at its local-redacted default, persist_raw_content =
  // true fails the load.
  if (p.persist_raw_content && p.privacy != PrivacyMode::Raw) {
    return fail(shown + " persist_raw_content requires privacy = \"raw\"");
  }
  return {};
}

std::string toml_bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// The spellings come from the same enum texts that read_enum matches against, so the template and
// the JSON description use words the reader accepts.
std::string_view as_str(CaptureMode v) { return json::enum_text(v); }
std::string_view as_str(PrivacyMode v) { return json::enum_text(v); }

// The template writes schema_version as a literal 1, the one value validate_policy accepts, and
// does not use the member.
std::string AgentPolicy::to_toml_text() const {
  std::string dir;
  for (const char c : artifact_dir) {
    if (c == '"') dir += '\\';
    dir += c;
  }
  std::string verifier;
  // The template has no quotes around the verifier, unlike artifact_dir, so they have to come from
  // append_escaped.
  json::append_escaped(verifier, quality.verifier);
  return fmt::format(
      "schema_version = 1\nmode = \"{}\"\ncapture = \"{}\"\nhermetic = {}\nprivacy = \"{}\"\n"
      "persist_raw_content = {}\nartifact_dir = \"{}\"\nmin_steps = {}\n\n[quality]\n"
      "verifier = {}\n\n[enforcement]\nenabled = {}\n",
      as_str(mode), as_str(capture), toml_bool(hermetic), as_str(privacy),
      toml_bool(persist_raw_content), dir, min_steps, verifier, toml_bool(enforcement.enabled));
}

Result<std::string> project_policy_path() {
  auto cwd = platform::current_dir();
  if (!cwd) return fail(Error::with_cause("cannot determine current directory", cwd.error()));
  std::string dir = *cwd;
  for (;;) {
    std::string candidate = platform::join_path(dir, "kestrelfin.toml");
    // A failed stat counts as not found and the climb goes on. Any kind except missing ends the
    // search, even a directory of that name.
    if (auto kind = platform::stat_kind(candidate); kind && *kind != platform::FileKind::missing) {
      return candidate;
    }
    std::string parent = platform::parent_path(dir);
    // At the top there is no new parent, and without this test the loop would not end. From /a/b
    // the directories tried are /a/b, /a and /.
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  // Built from *cwd because `dir` has climbed to the topmost directory by now. No file was found
  // at this path, so callers must be ready for it to be missing.
  return platform::join_path(*cwd, "kestrelfin.toml");
}

Result<AgentPolicy> load_agent_policy(const std::string& path) {
  const std::string shown = path_to_text(path);
  auto bytes = platform::read_file(path);
  // Bad encoding is turned into a failed read, so it leaves through the "cannot read" message
  // below and such bytes do not reach the parser.
  if (bytes && !text::is_valid_utf8(*bytes)) {
    bytes = fail("stream did not contain valid UTF-8");
  }
  if (!bytes)
    return fail(Error::with_cause("cannot read KestrelFin policy " + shown, bytes.error()));

  toml::table document;
  try {
    document = toml::parse(*bytes, shown);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(Error::with_cause(
        "invalid TOML policy " + shown,
        Error(fmt::format("{} at line {} column {}", e.description(), at.line, at.column))));
  }

  // `table` points into `document`, which must stay alive until the mapping is done. A
  // "kestrelfin" key moves the whole read to that table, and keys beside it are ignored: with
  // min_steps = 9 at the top level and an empty [kestrelfin], min_steps stays 5.
  const toml::table* table = &document;
  if (const toml::node* nested = document.get("kestrelfin")) {
    table = nested->as_table();
    if (table == nullptr) {
      return fail(Error::with_cause("invalid KestrelFin policy fields in " + shown,
                                    policy_type_error("kestrelfin", *nested, "a table").error()));
    }
  }
  auto policy = map_policy_table(*table);
  if (!policy) {
    return fail(Error::with_cause("invalid KestrelFin policy fields in " + shown, policy.error()));
  }
  if (auto st = validate_policy(*policy, shown); !st) return fail(std::move(st.error()));
  return policy;
}

std::pair<JsonValue, std::optional<std::string>> describe_policy_file(const std::string& path) {
  JsonValue out = JsonValue::object();
  out["path"] = path_to_text(path);
  auto kind = platform::stat_kind(path);
  // A missing file is reported as valid, but with automatic_capture false, although
  // captures_automatically() is true for the default policy. A failed stat takes this branch too.
  if (!kind || *kind == platform::FileKind::missing) {
    out["automatic_capture"] = false;
    out["exists"] = false;
    out["valid"] = true;
    return {std::move(out), std::nullopt};
  }
  out["exists"] = true;
  // Opens the file afresh after the stat, so one that is removed in between ends in the error
  // branch, not in the missing one.
  auto policy = load_agent_policy(path);
  if (!policy) {
    std::string error = "invalid policy " + path_to_text(path) + ": " + policy.error().chained();
    out["automatic_capture"] = false;
    out["error"] = error;
    out["valid"] = false;
    return {std::move(out), std::move(error)};
  }
  out["artifact_dir"] = policy->artifact_dir;
  out["automatic_capture"] = policy->captures_automatically();
  out["capture"] = std::string(as_str(policy->capture));
  out["enforcement_enabled"] = policy->enforcement.enabled;
  // Fixed at false, whatever enforcement_enabled says.
  out["enforcement_executed"] = false;
  out["hermetic"] = policy->hermetic;
  out["min_steps"] = policy->min_steps;
  out["mode"] = std::string(as_str(policy->mode));
  out["persist_raw_content"] = policy->persist_raw_content;
  out["privacy"] = std::string(as_str(policy->privacy));
  out["valid"] = true;
  out["verifier"] = policy->quality.verifier;
  return {std::move(out), std::nullopt};
}

}  // namespace kf::hosts
