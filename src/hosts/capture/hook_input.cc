/*
 * Parses a host's hook input and settles the identifiers under which the event is recorded. Each
 * identifier has an ordered list of sources in the environment and the input, and most have a
 * derived or generated fallback. resolve_hook_identifiers must settle the session first, because
 * the run, agent and parent fallbacks are built from it. Bad candidates are passed over without an
 * error, so resolving always yields a full set except for the two optional parents.
 */
#include "hosts/capture/hook_input.h"

#include <initializer_list>

#include "core/json/json_document.h"
#include "core/provenance/run_receipt.h"
#include "core/text/unicode.h"
#include "hosts/capture/run_context.h"
#include "ingest/json_access.h"
#include "platform/hex.h"

namespace kf::hosts {
namespace {

bool is_subagent_event(HookEvent event) {
  return event == HookEvent::SubagentStart || event == HookEvent::SubagentStop;
}

// A candidate of an identifier: an environment variable or an input member.
struct IdSource {
  enum class From { env, input } from;
  std::string_view name;
};

// The order of `sources` is the priority. A value that is not a receipt identifier is skipped like
// a missing one, and the next source gets its turn.
std::optional<std::string> first_acceptable(const JsonValue& input,
                                            std::initializer_list<IdSource> sources) {
  for (const IdSource& source : sources) {
    std::optional<std::string> value = source.from == IdSource::From::env
                                           ? read_env_var(source.name)
                                           : input_string(input, source.name);
    if (value && is_receipt_identifier(*value)) return value;
  }
  return std::nullopt;
}

constexpr IdSource env_id(std::string_view name) { return {IdSource::From::env, name}; }
constexpr IdSource input_id(std::string_view name) { return {IdSource::From::input, name}; }

}  // namespace

// Any JSON document is accepted, not just an object; for an array or a number input_string then
// finds no members, so the fallbacks take over.
Result<JsonValue> parse_hook_input(std::string_view text) {
  if (text::trim_white_space(text).empty()) return JsonValue::object();
  auto value = json::read_json_document(text);
  if (!value) return fail(Error::with_cause("hook input was not valid JSON", value.error()));
  return value;
}

std::optional<std::string> input_string(const JsonValue& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto& object = input.get_ref<const JsonObject&>();
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// `length` counts digits, not bytes: a trace id of 16 bytes is tested with 32, a span id of 8
// bytes with 16.
bool is_hex_identifier(std::string_view id, std::size_t length) {
  if (id.size() != length) return false;
  bool nonzero = false;
  for (const char c : id) {
    if (platform::hex_digit_value(static_cast<unsigned char>(c)) < 0) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

HookIdentifiers resolve_hook_identifiers(HookEvent event, const JsonValue& input,
                                         platform::Clock& clock) {
  HookIdentifiers ids;
  const bool subagent = is_subagent_event(event);

  auto session = first_acceptable(
      input, {env_id(kSessionIdVar), input_id("session_id"), input_id("sessionId")});
  ids.session_id = session ? std::move(*session) : generate_id("session", clock);

  const auto input_agent = first_acceptable(input, {input_id("agent_id"), input_id("agentId")});

  auto run = first_acceptable(input, {env_id(kRunIdVar), input_id("run_id"), input_id("runId")});
  if (run) {
    ids.run_id = std::move(*run);
  } else if (subagent && input_agent) {
    ids.run_id = derive_stable_id("run", ids.session_id + ":" + *input_agent);
  } else {
    ids.run_id = ids.session_id;
  }

  // Only the first candidate is tested: a set but unacceptable variable
  // leads to the derived identifier, not to the input's agent.
  std::optional<std::string> agent;
  if (subagent) {
    // For a subagent event the agent in the input comes before the environment variable, the
    // reverse of the order for other events.
    agent = input_agent ? input_agent : first_acceptable(input, {env_id(kAgentIdVar)});
  } else if (auto env_agent = read_env_var(kAgentIdVar)) {
    if (is_receipt_identifier(*env_agent)) agent = std::move(env_agent);
  } else {
    agent = input_agent;
  }
  ids.agent_id = agent ? std::move(*agent) : derive_stable_id("agent", ids.session_id);

  ids.parent_agent_id = first_acceptable(
      input, {env_id(kParentAgentIdVar), input_id("parent_agent_id"), input_id("parentAgentId")});
  // Uses the same derivation as the agent_id fallback above, so the parent is the id that a main
  // agent without one of its own gets in this session.
  if (!ids.parent_agent_id && subagent) {
    ids.parent_agent_id = derive_stable_id("agent", ids.session_id);
  }

  std::optional<std::pair<std::string, std::string>> context;
  auto traceparent = read_env_var(kTraceparentVar);
  // The second spelling is read only when the first is unset; a first value that does not parse is
  // not retried with the second.
  if (!traceparent) traceparent = read_env_var(kTraceparentLowerVar);
  if (traceparent) {
    if (auto parsed = parse_traceparent(*traceparent)) context = std::move(*parsed);
  }

  // The trace id and the parent span are settled separately, each with its own variable ahead of
  // the traceparent, so they can come from different sources.
  auto trace = read_env_var(kTraceIdVar);
  if (trace && is_hex_identifier(*trace, 32)) {
    ids.trace_id = std::move(*trace);
  } else if (context) {
    ids.trace_id = context->first;
  } else {
    ids.trace_id = random_hex_id(16);
    ids.trace_id_drawn = true;
  }

  // Unlike the trace id, this has no random fallback and stays unset when neither source has a
  // usable value.
  auto span = read_env_var(kParentSpanIdVar);
  if (span && is_hex_identifier(*span, 16)) {
    ids.parent_span_id = std::move(*span);
  } else if (context) {
    ids.parent_span_id = context->second;
  }

  auto own_span = input_string(input, "span_id");
  ids.span_id =
      own_span && is_hex_identifier(*own_span, 16) ? std::move(*own_span) : random_hex_id(8);
  return ids;
}

}  // namespace kf::hosts
