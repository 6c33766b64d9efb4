// Throughput and peak memory of trace ingest against nlohmann::json on the
// same bytes.
//
// Generates deterministically (fixed seed) two inputs:
//   - a Claude Code JSON-lines transcript (default about 100 MB): user
//     prompts, assistant entries carrying one content block each (thinking,
//     text, tool_use) with usage counts, tool results (text and block-list
//     contents, some failed) with the tool's own result record, sub-agent
//     entries;
//   - a LangSmith run export (default about 30 MB): one root chain whose
//     child runs nest agent chains, LLM runs (chat messages, generations,
//     token usage) and tool and retriever runs, some with their own children;
//   - the same runs as a flat array linked by parent_run_id;
//   - a Codex rollout and a Gemini CLI session (default about 16 MB each):
//     user prompts, assistant texts, reasoning summaries, function calls with
//     their outputs and token counts; Gemini messages with thoughts, tool
//     calls and their results.
// For each it times, as the median of several runs, parse_trace with
// TraceFormat::Auto (detection included) and with the format named, against
// nlohmann::json::parse of the same bytes (of each line, for JSON lines; each
// line's value is dropped after it is read, as the transcript reader does).
// It prints MB/s, the ratio ours/nlohmann (target >= 0.5) and the peak memory
// of each read as a multiple of the input (target < 4), and for the Codex and
// Gemini CLI readers their time per byte against the Claude Code reader's
// (named formats; target <= 1).
//
// Peak memory is counted, not sampled: the global operator new and delete are
// replaced by versions that keep the sum of the usable sizes of the live
// blocks (malloc_usable_size), and a read's peak is the highest sum it reached
// less the sum when it started, so it includes the result it returns and
// every temporary, but not the input text. Both the timed reads and the
// reference allocate through operator new only.
//
// Before timing it checks that Auto and the named format give the same trace
// and that detection picks the expected format; it exits 1 when not.
//
// Usage: ingest_bench [--transcript-mb N] [--langsmith-mb N] [--session-mb N]
//                     [--runs N] [--save PREFIX]
// (defaults: 100, 30, 16, 5); --save also writes the inputs to PREFIX
// followed by .transcript.jsonl, .langsmith.json, .langsmith-array.json,
// .codex.jsonl and .gemini.jsonl.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_rng.h"
#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "ingest/parse_trace.h"
#include "ingest/trace_format.h"
#include "platform/hex.h"

// --- counting allocator --------------------------------------------------------

namespace {

// Sum of the usable sizes of all blocks now held through operator new. Relaxed ordering is enough
// here and for g_peak, because the counters guard no other data.
std::atomic<std::size_t> g_live{0};
// Highest value g_live has reached since run_rounds last set this to the live sum, which it does
// just before each timed read.
std::atomic<std::size_t> g_peak{0};

// Shared body of the operator new forms. The forms without an alignment pass 0, which takes the
// malloc branch, as malloc already aligns for std::max_align_t. Failure is reported by throwing
// std::bad_alloc; the nothrow forms catch it and return null.
void* counted_alloc(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, which the check below would take for lack of memory. One byte is asked for instead.
    p = std::malloc(size == 0 ? 1 : size);
  } else {
    // aligned_alloc is given a size rounded up to a multiple of the alignment: with align 64 and
    // size 100, (100 + 63) / 64 * 64 = 128. Size 0 is raised to 1 first, so it takes one full
    // alignment unit.
    p = std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
  }
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the sum from before this block, so the block's size is added again to get
  // the sum that includes it. The usable size is counted, not the requested one, because
  // counted_free can ask for the usable size again without having stored anything.
  const std::size_t live =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak without losing a concurrent higher one. A failed exchange reloads `peak` with
  // the current value, so the loop ends either when this sum is stored or when another thread has
  // already stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

// Shared body of the operator delete forms. Null is ignored, as delete on a null pointer must do
// nothing. The usable size has to be read before free, while the block still belongs to the
// program.
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The replacements must stand at global scope, which is why the unnamed namespace closes above and
// reopens below. The new and delete forms are replaced together, so a block is added and later
// subtracted by the same measure whichever form releases it.
void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
// Runs the throwing path and turns its exception into the null result that callers of the nothrow
// form test for. No exception may leave this function, as it is noexcept.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
// The size and alignment arguments of the forms below are ignored: free takes blocks from both
// malloc and aligned_alloc, and the amount to subtract comes from the allocator itself.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

// --- deterministic text --------------------------------------------------------

using kf::bench::Rng;

// append_prose copies these words, and the non-ASCII ones below, straight into a JSON string
// without escaping, so neither list may hold a quote, a backslash or a control character.
const char* const kWords[] = {
    "the",    "agent",   "searches", "for",     "relevant", "files",  "in",     "repository",
    "and",    "then",    "reads",    "config",  "to",       "find",   "a",      "value",
    "of",     "timeout", "which",    "is",      "used",     "by",     "server", "when",
    "it",     "starts",  "should",   "check",   "whether",  "tests",  "pass",   "after",
    "change", "result",  "looks",    "correct", "but",      "need",   "verify", "edge",
    "cases",  "first",   "function", "returns", "error",    "handle", "build",  "module"};
const char* const kNonAsciiWords[] = {"café", "naïve", "Größe", "résumé", "日本語", "данные",
                                      "🙂", "—",     "São",   "Zürich", "→",      "naïveté"};
// Lines with quotes, backslashes and tabs. append_code passes them through append_escaped, so
// unlike the word lists they may hold these characters.
const char* const kCodeLines[] = {"#include <string>",
                                  "int main(int argc, char** argv) {",
                                  "  if (argc < 2) return 1;",
                                  "  std::string path = argv[1];",
                                  "  for (const auto& entry : entries) {",
                                  "    total += entry.size();",
                                  "  }",
                                  "  return \"done\\n\";",
                                  "}",
                                  "def handle(request):",
                                  "    return {\"status\": 200, \"body\": request.body}",
                                  "\tlog.info(\"starting %s\", name)",
                                  "// TODO: check the timeout",
                                  ""};
// Tool names for both the transcript and the LangSmith runs. tool_input gives Bash, Edit and Grep
// their own argument shapes; the other names share the file_path shape.
const char* const kTools[] = {"Read", "Bash", "Grep", "Edit", "Write", "Glob", "TodoWrite", "Task"};

// Escapes the inside of a JSON string; the caller writes the surrounding quotes. The five cases
// below are the ones handled, so `s` must hold no other control character. The text "\n" made of a
// backslash and an n comes out as two backslashes and an n, while a real line feed becomes one
// backslash and an n.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A JSON string of prose of about `words` words.
void append_prose(std::string& out, Rng& rng, std::size_t words) {
  out.push_back('"');
  for (std::size_t i = 0; i < words; ++i) {
    // The separator goes before each word but the first. About one in 25 is an escaped line feed
    // in place of a space, so the text has several lines yet the JSON stays on one physical line,
    // as JSON lines needs.
    if (i != 0) out += rng.percent_chance(4) ? "\\n" : " ";
    out += rng.percent_chance(3) ? rng.pick(kNonAsciiWords) : rng.pick(kWords);
  }
  // The full stop is written whatever `words` is, so the string is never empty.
  out.push_back('.');
  out.push_back('"');
}

// A JSON string of source code of `lines` lines (escapes: quotes, tabs, line
// feeds, backslashes).
void append_code(std::string& out, Rng& rng, std::size_t lines) {
  out.push_back('"');
  for (std::size_t i = 0; i < lines; ++i) {
    // Each line is its number counted from 1, an escaped tab, the escaped source line and an
    // escaped line feed. The string thus ends in an escape followed by the closing quote, and
    // make_codex_rollout can cut off the two outer quotes without splitting an escape.
    out += std::to_string(i + 1);
    out += "\\t";
    append_escaped(out, rng.pick(kCodeLines));
    out += "\\n";
  }
  out.push_back('"');
}

// Writes bare digits without quotes, so callers can place them inside a string they have already
// opened, as append_uuid and the signature and project hash fields do.
void append_hex(std::string& out, Rng& rng, std::size_t digits) {
  for (std::size_t i = 0; i < digits; ++i) {
    out.push_back(kf::platform::hex_digit(static_cast<unsigned>(rng.below(16))));
  }
}

// Writes a quoted identifier in the 8-4-4-4-12 layout: 32 digits, 4 dashes and 2 quotes, 38 bytes
// in all. Because the quotes are part of it, callers append the stored text directly as a JSON
// value.
void append_uuid(std::string& out, Rng& rng) {
  out.push_back('"');
  append_hex(out, rng, 8);
  for (int i = 0; i < 3; ++i) {
    out.push_back('-');
    append_hex(out, rng, 4);
  }
  out.push_back('-');
  append_hex(out, rng, 12);
  out.push_back('"');
}

void append_id(std::string& out, Rng& rng, std::string_view prefix) {
  static constexpr char kAlnum[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789";
  out.push_back('"');
  out += prefix;
  // sizeof counts the terminating zero of kAlnum, so 1 is taken off to keep the index on real
  // characters. The finished id is the prefix and 24 drawn characters, with its quotes included.
  for (int i = 0; i < 24; ++i) out.push_back(kAlnum[rng.below(sizeof(kAlnum) - 1)]);
  out.push_back('"');
}

// Turns a count of milliseconds into a quoted time in June 2025. For ms = 90061005, s is 90061,
// which gives day 2 and 01:01:01, so the text is "2025-06-02T01:01:01.005Z". The day wraps after
// 28, so a long enough clock starts again at the 1st and the date stays valid. The text takes 26
// characters and a terminating zero, which fits the buffer.
void append_timestamp(std::string& out, std::uint64_t ms) {
  char buf[40];
  const std::uint64_t s = ms / 1000;
  std::snprintf(buf, sizeof buf, "\"2025-06-%02uT%02u:%02u:%02u.%03uZ\"",
                static_cast<unsigned>(1 + (s / 86400) % 28), static_cast<unsigned>(s / 3600 % 24),
                static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
                static_cast<unsigned>(ms % 1000));
  out += buf;
}

// --- the Claude Code transcript ---------------------------------------------------

struct TranscriptWriter {
  // Every random value of the transcript is drawn from this one generator in call order, so
  // adding, removing or moving a draw changes all the text that follows it.
  Rng rng{20250601};
  std::string out;
  // The uuid of the last finished entry as ready JSON text, quotes included. The bare word null
  // stands for the first entry, which has no parent, so begin_entry can append either form
  // unchanged.
  std::string previous_uuid = "null";
  std::uint64_t clock_ms = 0;
  const char* session = "\"6f1d2c3b-8a9e-4f70-b1c2-d3e4f5a6b7c8\"";

  // The members every entry starts with, up to and including "type".
  void begin_entry(bool side_chain, const char* type) {
    // Leaves the object open after a comma, so the caller must write at least one member and then
    // call end_entry. Calling it twice without end_entry between would break the line's JSON and
    // the parent chain.
    out += "{\"parentUuid\":";
    out += previous_uuid;
    out += ",\"isSidechain\":";
    out += side_chain ? "true" : "false";
    out += ",\"userType\":\"external\",\"cwd\":\"/home/dev/projects/service\",\"sessionId\":";
    out += session;
    out += ",\"version\":\"1.0.51\",\"gitBranch\":\"main\",\"type\":\"";
    out += type;
    out += "\",";
  }

  void end_entry() {
    // The uuid is built apart from `out` because it is needed twice: written into this entry, and
    // kept as the parentUuid of the next one. Sub-agent entries go through here too, so all
    // entries form one linked chain in file order.
    std::string uuid;
    append_uuid(uuid, rng);
    out += ",\"uuid\":";
    out += uuid;
    out += ",\"timestamp\":";
    clock_ms += rng.between(50, 4000);
    append_timestamp(out, clock_ms);
    // The line feed ends the entry's line. The reference parser splits the text on it, so nothing
    // inside an entry may contain a raw one.
    out += "}\n";
    previous_uuid = std::move(uuid);
  }

  void user_prompt(bool side_chain) {
    begin_entry(side_chain, "user");
    // The content is a plain string here, whereas tool_result, which also writes a "user" entry,
    // gives a list holding a tool_result block. Readers have to tell the two apart by the
    // content's shape.
    out += "\"message\":{\"role\":\"user\",\"content\":";
    append_prose(out, rng, rng.between(8, 120));
    out += "}";
    end_entry();
  }

  // One assistant entry carrying `block` of message `id`.
  void assistant_entry(const std::string& id, bool side_chain, const std::string& block,
                       std::uint64_t out_tokens) {
    // turn calls this once per block with the same `id` and the same `out_tokens`, so several
    // lines describe one message and repeat its output count. Adding up that count line by line
    // would therefore count it more than once. `id` already has its quotes and `block` is a
    // complete JSON object.
    begin_entry(side_chain, "assistant");
    out += "\"message\":{\"id\":";
    out += id;
    out +=
        ",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\","
        "\"content\":[";
    out += block;
    out += "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":";
    out += std::to_string(rng.between(1, 12));
    out += ",\"cache_creation_input_tokens\":";
    out += std::to_string(rng.between(0, 6000));
    out += ",\"cache_read_input_tokens\":";
    out += std::to_string(rng.between(10000, 90000));
    out += ",\"output_tokens\":";
    out += std::to_string(out_tokens);
    // The two braces close "usage" and then "message"; "requestId" is a member of the entry
    // itself, and end_entry continues after it.
    out += ",\"service_tier\":\"standard\"}},\"requestId\":";
    append_id(out, rng, "req_");
    end_entry();
  }

  // Returns the arguments object for a tool_use block as JSON text. Names without a branch of
  // their own fall to the last one, so a new entry in kTools still gets valid arguments.
  std::string tool_input(const char* tool) {
    std::string in = "{";
    // The view makes this a comparison of characters; comparing the two const char* values would
    // compare addresses.
    if (std::string_view(tool) == "Bash") {
      in +=
          "\"command\":\"cd /home/dev/projects/service && make test 2>&1 | tail -40\","
          "\"description\":";
      append_prose(in, rng, 6);
    } else if (std::string_view(tool) == "Edit") {
      in += "\"file_path\":\"/home/dev/projects/service/src/handler.cc\",\"old_string\":";
      append_code(in, rng, rng.between(1, 6));
      in += ",\"new_string\":";
      append_code(in, rng, rng.between(1, 8));
    } else if (std::string_view(tool) == "Grep") {
      in +=
          "\"pattern\":\"timeout\\\\s*=\",\"path\":\"src\",\"output_mode\":\"content\","
          "\"-n\":true";
    } else {
      in += "\"file_path\":\"/home/dev/projects/service/src/module_";
      in += std::to_string(rng.below(400));
      in += ".cc\",\"limit\":";
      in += std::to_string(rng.between(50, 2000));
    }
    in += "}";
    return in;
  }

  // The result of tool use `tool_id`: a text or a list of text blocks, with
  // the tool's own record of it beside the message, as transcripts keep it.
  void tool_result(const std::string& tool_id, bool side_chain) {
    begin_entry(side_chain, "user");
    // The draws are nested: 6% of results fail, 25% of the remaining 94% (23.5% of all) are block
    // lists, and the other 70.5% or so are numbered code.
    const bool failed = rng.percent_chance(6);
    std::string content;
    if (failed) {
      content = "\"Error: file not found\"";
    } else if (rng.percent_chance(25)) {
      content = "[{\"type\":\"text\",\"text\":";
      append_prose(content, rng, rng.between(20, 300));
      content += "}]";
    } else {
      append_code(content, rng, rng.between(10, 220));
    }
    out += "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":";
    out += tool_id;
    out += ",\"type\":\"tool_result\",\"content\":";
    out += content;
    if (failed) out += ",\"is_error\":true";
    out +=
        "}]},\"toolUseResult\":{\"type\":\"text\",\"file\":{\"filePath\":"
        "\"/home/dev/projects/service/src/module.cc\",\"content\":";
    // The first character tells which form `content` has: a quote means a JSON string, which is
    // repeated here, and a bracket means the block list, for which an empty string is written.
    // front() needs a non-empty text, which all three branches above provide. Repeating the string
    // means a long tool output takes up its size twice in the entry.
    out += content.front() == '"' ? content : std::string("\"\"");
    out += ",\"numLines\":";
    out += std::to_string(rng.between(10, 220));
    out += ",\"startLine\":1,\"totalLines\":";
    out += std::to_string(rng.between(220, 900));
    out += "}}";
    end_entry();
  }

  // One assistant turn: a message of a few blocks, one entry per block, then
  // the results of its tool uses.
  void turn(bool side_chain) {
    std::string id;
    append_id(id, rng, "msg_01");
    const std::uint64_t out_tokens = rng.between(20, 1500);
    // Ids are collected first so that the results follow after all of the message's tool uses, in
    // the same order. Each result names its use by id, not by position.
    std::vector<std::string> tool_ids;
    if (rng.percent_chance(40)) {
      std::string block = "{\"type\":\"thinking\",\"thinking\":";
      append_prose(block, rng, rng.between(20, 250));
      block += ",\"signature\":\"";
      append_hex(block, rng, 200);
      block += "\"}";
      assistant_entry(id, side_chain, block, out_tokens);
    }
    if (rng.percent_chance(70)) {
      std::string block = "{\"type\":\"text\",\"text\":";
      append_prose(block, rng, rng.between(5, 200));
      block += "}";
      assistant_entry(id, side_chain, block, out_tokens);
    }
    // The lower bound is drawn first: in about a fifth of the turns it is 0, so a turn may have no
    // tool use; in the rest there is at least one. If the thinking and text blocks are skipped
    // too, the turn adds no entry, and make_transcript's loop simply goes on.
    const std::uint64_t uses = rng.between(rng.percent_chance(20) ? 0 : 1, 3);
    for (std::uint64_t k = 0; k < uses; ++k) {
      const char* tool = rng.pick(kTools);
      std::string tool_id;
      append_id(tool_id, rng, "toolu_01");
      std::string block = "{\"type\":\"tool_use\",\"id\":";
      block += tool_id;
      block += ",\"name\":\"";
      block += tool;
      block += "\",\"input\":";
      block += tool_input(tool);
      block += "}";
      assistant_entry(id, side_chain, block, out_tokens);
      tool_ids.push_back(std::move(tool_id));
    }
    for (const std::string& tool_id : tool_ids) tool_result(tool_id, side_chain);
  }
};

std::string make_transcript(std::size_t target_bytes) {
  TranscriptWriter w;
  // The size is tested between turns, so the text overshoots the target by the last turn. The
  // extra 1 MiB leaves room for that, so the buffer rarely has to grow and be copied.
  w.out.reserve(target_bytes + (1u << 20));
  w.user_prompt(false);
  while (w.out.size() < target_bytes) {
    if (w.rng.percent_chance(8)) w.user_prompt(false);
    // Now and then a sub-agent runs a few turns of its own.
    if (w.rng.percent_chance(3)) {
      // A sub-agent run is a prompt and some turns marked as side chain, placed between the main
      // conversation's turns. They share the writer's clock and parent chain with it.
      w.user_prompt(true);
      for (std::uint64_t k = w.rng.between(2, 6); k > 0; --k) w.turn(true);
    }
    w.turn(false);
  }
  // `w.out` is a member, not a whole local object, so a plain return would copy the full text; the
  // move hands over its buffer.
  return std::move(w.out);
}

// --- the LangSmith export -------------------------------------------------------

struct LangSmithWriter {
  Rng rng{20250602};
  // Quoted id shared by all runs of the export. make_langsmith must fill it before the first call
  // of run, as run_fields appends it as a JSON value.
  std::string trace_id;
  std::uint64_t clock_ms = 0;
  std::size_t target = 0;
  bool flat = false;     // an array of runs linked by parent_run_id
  std::string out;       // the flat array, when flat
  // Drives the stop test in run. The flat form sets it to the exact length of `out`; the nested
  // form adds up the lengths of the run fields and leaves out braces, parent ids and child_runs
  // wrappers, so the finished nested text is somewhat longer than this count.
  std::size_t size = 0;  // bytes written so far (either form)

  std::string usage_object() {
    // Both counts are drawn into variables so the total can be their sum: 200 prompt tokens and 10
    // completion tokens give a total of 210.
    const std::uint64_t prompt = rng.between(200, 8000);
    const std::uint64_t completion = rng.between(10, 1200);
    return "{\"prompt_tokens\":" + std::to_string(prompt) +
           ",\"completion_tokens\":" + std::to_string(completion) +
           ",\"total_tokens\":" + std::to_string(prompt + completion) + "}";
  }

  // The members of one run (without braces, child_runs or parent_run_id).
  std::string run_fields(const std::string& id, const char* name, const char* run_type) {
    std::string r = "\"id\":" + id + ",\"name\":\"" + name + "\",\"run_type\":\"" + run_type +
                    "\",\"trace_id\":" + trace_id + ",\"start_time\":";
    // Each run moves the shared clock forward before taking its start time, so runs start in the
    // order in which they are made. The end time is an offset from that start and does not move
    // the clock.
    clock_ms += rng.between(5, 900);
    append_timestamp(r, clock_ms);
    r += ",\"end_time\":";
    append_timestamp(r, clock_ms + rng.between(5, 900));
    r += ",\"inputs\":";
    const std::string_view type(run_type);
    // The run type decides the shape of inputs and outputs: chat messages and nested generations
    // for LLM runs, a single input and output for tools and retrievers, and an input with a chat
    // history for the rest, which here are chains.
    if (type == "llm") {
      r += "{\"messages\":[";
      for (std::uint64_t k = rng.between(2, 8), i = 0; i < k; ++i) {
        if (i != 0) r += ",";
        // The first message is the system one and the others alternate, starting with the user:
        // four messages give system, user, assistant, user.
        const char* role = i == 0 ? "system" : (i % 2 != 0 ? "user" : "assistant");
        r += "{\"role\":\"";
        r += role;
        r += "\",\"content\":";
        append_prose(r, rng, rng.between(10, 160));
        r += "}";
      }
      r += "]},\"outputs\":{\"generations\":[[{\"text\":";
      append_prose(r, rng, rng.between(10, 200));
      r += ",\"generation_info\":{\"finish_reason\":\"stop\",\"logprobs\":null},\"type\":"
           "\"ChatGeneration\"}]],\"llm_output\":{\"token_usage\":";
      r += usage_object();
      r += ",\"model_name\":\"gpt-4o-2024-08-06\"}}";
    } else if (type == "tool" || type == "retriever") {
      r += "{\"input\":";
      append_prose(r, rng, rng.between(3, 20));
      r += ",\"top_k\":";
      r += std::to_string(rng.between(1, 10));
      r += "},\"outputs\":{\"output\":";
      if (rng.percent_chance(50)) {
        append_code(r, rng, rng.between(5, 80));
      } else {
        append_prose(r, rng, rng.between(20, 300));
      }
      r += "}";
      if (rng.percent_chance(5)) r += ",\"error\":\"ToolException: upstream timed out after 30s\"";
    } else {
      r += "{\"input\":";
      append_prose(r, rng, rng.between(5, 40));
      r += ",\"chat_history\":[]},\"outputs\":{\"output\":";
      append_prose(r, rng, rng.between(5, 60));
      r += "}";
    }
    r += ",\"extra\":{\"metadata\":{\"framework\":\"langgraph\",\"ls_provider\":\"openai\","
         "\"ls_model_name\":\"gpt-4o\",\"revision_id\":\"v2.3.1\",\"thread_id\":";
    r += trace_id;
    r += "},\"runtime\":{\"sdk\":\"langsmith-py\",\"sdk_version\":\"0.1.99\",\"platform\":"
         "\"Linux-6.8\",\"python_version\":\"3.11.9\"}},\"tags\":[\"seq:step:";
    r += std::to_string(rng.between(1, 9));
    r += "\",\"prod\"],\"dotted_order\":\"20250602T101500000000Z";
    append_hex(r, rng, 32);
    r += "\",\"status\":\"success\",\"session_name\":\"default\"";
    // Some LLM runs also carry token counts as members of the run, beside the token_usage object
    // inside their outputs, so the reader meets both places.
    if (type == "llm" && rng.percent_chance(30)) {
      r += ",\"prompt_tokens\":" + std::to_string(rng.between(100, 9000));
      r += ",\"completion_tokens\":" + std::to_string(rng.between(10, 900));
    }
    return r;
  }

  // Writes the run and its children; nested returns the run as one object with
  // its child_runs, flat appends the runs to `out` and returns nothing.
  std::string run(const char* name, const char* run_type, const std::string* parent, int depth) {
    // The id must exist before any child is made, since children refer to it by pointer. It lives
    // until this call returns, which is after all the child calls have finished.
    std::string id;
    append_uuid(id, rng);
    std::string fields = run_fields(id, name, run_type);
    std::vector<std::string> children;
    // Makes one child a level deeper with this run as its parent. In the flat form the child has
    // already appended itself to `out` and returns an empty string, so what is collected here is
    // used by the nested form alone.
    auto child = [&](const char* n, const char* t) {
      children.push_back(run(n, t, &id, depth + 1));
    };
    if (flat) {
      // make_langsmith starts the flat text with "[", so a length of 1 means that no run has been
      // written yet and no comma is due.
      if (out.size() > 1) out += ",\n";
      out += "{" + fields + ",\"parent_run_id\":" + (parent ? *parent : std::string("null")) + "}";
      // `size` must grow before the children are made: the root's loop below ends because each
      // step adds its own fields, and those of its descendants, to this count.
      size = out.size();
    } else {
      size += fields.size();
    }
    const std::string_view type(run_type);
    // Depth 0 is the root, which adds steps at depth 1 until the size is reached. A chain at depth
    // 1 to 3 may start a sub_agent, so chains go no deeper than 4. A tool above depth 5 may call
    // an LLM, and runs of other types have no children, so the deepest run is at depth 5 and the
    // recursion is bounded.
    if (depth == 0) {
      // The agent loop: iterations until the export reaches its size.
      while (size < target) child("agent_step", "chain");
    } else if (type == "chain") {
      child("ChatOpenAI", "llm");
      for (std::uint64_t k = rng.between(0, 3); k > 0; --k) {
        if (rng.percent_chance(30)) {
          child("vector_search", "retriever");
        } else {
          child(rng.pick(kTools), "tool");
        }
      }
      if (rng.percent_chance(20) && depth < 4) child("sub_agent", "chain");
    } else if (type == "tool" && depth < 5 && rng.percent_chance(15)) {
      child("ChatOpenAI", "llm");
    }
    if (flat) return std::string();
    // The nested object is put together after its children, from their finished texts, so a run's
    // text is copied once for each level above it. In the flat form a parent was written before
    // its children.
    std::string self = "{" + fields + ",\"parent_run_id\":";
    self += parent ? *parent : std::string("null");
    self += ",\"child_runs\":[";
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i != 0) self += ",";
      self += children[i];
    }
    self += "]}";
    return self;
  }
};

// Both forms start from the same seed and make their draws in the same order, so they produce the
// same sequence of runs. They can stop after a different number of steps, because `size` counts
// more bytes per run in the flat form.
std::string make_langsmith(std::size_t target_bytes, bool flat) {
  LangSmithWriter w;
  w.target = target_bytes;
  w.flat = flat;
  append_uuid(w.trace_id, w.rng);
  if (flat) {
    w.out = "[";
    w.run("AgentExecutor", "chain", nullptr, 0);
    w.out += "]";
    return std::move(w.out);
  }
  return w.run("AgentExecutor", "chain", nullptr, 0);
}

// --- timing --------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Results of one task over all rounds. The time to read and the time to free the result are kept
// apart, with one entry per round in each list.
struct Measure {
  std::vector<double> seconds;
  std::vector<double> free_seconds;
  std::size_t peak_bytes = 0;  // highest live-byte growth over the runs

  // Takes its argument by value because sorting would otherwise reorder the caller's samples. With
  // an odd count this is the middle value, and with an even one the upper of the two middle
  // values: of four samples, the third smallest. The list must not be empty, which holds because
  // parse_count rejects a run count below 1.
  static double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
};

// One timed read: `run` reads and keeps what it made, `release` frees it after
// the clock has stopped (timed apart).
struct Task {
  const char* name;
  std::function<void()> run;
  std::function<void()> release;
  Measure m;
};

// Each round runs every task once before the next round starts, so a slow spell of the machine is
// shared among the tasks being compared and does not fall on one of them.
void run_rounds(std::vector<Task>& tasks, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    for (Task& task : tasks) {
      // The live sum at the start covers the input texts and all earlier bookkeeping. Setting the
      // peak to the same value makes the difference below the growth during this read; it cannot
      // go below zero, as the peak only rises from there.
      const std::size_t base = g_live.load();
      g_peak.store(base);
      auto start = Clock::now();
      task.run();
      auto mid = Clock::now();
      // Read before release, while the result is still held, so the result counts towards the
      // peak. The highest growth of all rounds is kept, not the median.
      task.m.peak_bytes = std::max(task.m.peak_bytes, g_peak.load() - base);
      task.release();
      auto end = Clock::now();
      // Samples are stored after both intervals have been measured, so the lists' own allocations
      // fall outside the times and the peak.
      task.m.seconds.push_back(std::chrono::duration<double>(mid - start).count());
      task.m.free_seconds.push_back(std::chrono::duration<double>(end - mid).count());
    }
  }
}

// Collects a size from each successful read, so the results are used and the reads cannot be
// dropped as having no effect. main tests it at the end for the exit code.
std::size_t g_sink = 0;

// Accepts a whole positive decimal number and nothing after it: "12" passes, while "", "12x", "0"
// and "-3" are refused. `out` is written only on success, so a default stays in place otherwise.
bool parse_count(const char* text, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) return false;
  out = v;
  return true;
}

// --- the Codex rollout and the Gemini CLI session ---------------------------------

std::string make_codex_rollout(std::size_t target) {
  Rng rng{20250602};
  std::string out;
  out +=
      "{\"timestamp\":\"2025-06-02T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
      "{\"id\":\"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"cwd\":\"/home/dev/service\","
      "\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.40.0\"}}\n";
  out +=
      "{\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/home/dev/service\",\"model\":"
      "\"gpt-5-codex\",\"approval_policy\":\"on-request\"}}\n";
  // Running total for the whole rollout: each token_count line reports the usage so far, not that
  // of one turn. The output count is a twentieth of the input, so 4000 input tokens come with 200
  // output tokens and a total of 4200.
  std::uint64_t total = 0;
  std::uint64_t call = 0;
  while (out.size() < target) {
    out += "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":";
    append_prose(out, rng, rng.between(8, 80));
    out += "}}\n";
    // The size is tested here as well as in the outer loop, so a long round of turns stops soon
    // after the target. The assistant message after this loop is still written, so each user
    // message gets a closing answer.
    for (std::uint64_t turn = rng.between(2, 8); turn > 0 && out.size() < target; --turn) {
      out +=
          "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":"
          "[{\"type\":\"summary_text\",\"text\":";
      append_prose(out, rng, rng.between(10, 60));
      out += "}],\"content\":null,\"encrypted_content\":\"";
      append_hex(out, rng, rng.between(200, 800));
      out += "\"}}\n";
      // The id links the function_call line to its function_call_output line, and the counter
      // keeps it unique within the rollout.
      const std::string id = "call_" + std::to_string(++call);
      // The arguments are a JSON document held inside a JSON string, so their quotes are escaped
      // once for JSON and again for the C++ literal.
      out +=
          "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
          "\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"bash\\\",\\\"-lc\\\",\\\"rg -n "
          "timeout src\\\"]}\",\"call_id\":\"" +
          id + "\"}}\n";
      out +=
          "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
          "\"call_id\":\"" +
          id + "\",\"output\":\"Exit code: " + (rng.percent_chance(8) ? "1" : "0") +
          "\\nWall time: 0.2 seconds\\nOutput:\\n";
      std::string code;
      append_code(code, rng, rng.between(5, 120));
      // append_code writes a quoted string, but here the output string is already open after its
      // header lines. Starting at index 1 and taking size - 2 characters drops the two quotes: an
      // 8-character piece gives its inner 6.
      out.append(code, 1, code.size() - 2);
      out += "\"}}\n";
      total += rng.between(2000, 9000);
      out +=
          "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":"
          "{\"total_token_usage\":{\"input_tokens\":" +
          std::to_string(total) + ",\"output_tokens\":" + std::to_string(total / 20) +
          ",\"total_tokens\":" + std::to_string(total + total / 20) + "}}}}\n";
    }
    out +=
        "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\","
        "\"content\":[{\"type\":\"output_text\",\"text\":";
    append_prose(out, rng, rng.between(20, 200));
    out += "}]}}\n";
  }
  return out;
}

std::string make_gemini_session(std::size_t target) {
  Rng rng{20250603};
  // The first line describes the session and is no message. Each line after it is either a message
  // or a $set record.
  std::string out = "{\"sessionId\":\"5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e\",\"projectHash\":\"";
  append_hex(out, rng, 64);
  out += "\",\"startTime\":\"2025-06-03T09:00:00.000Z\",\"kind\":\"main\"}\n";
  // One counter numbers user and model messages alike, so the ids run u1, g2, g3 and so on, and no
  // number is used twice.
  std::uint64_t message = 0;
  while (out.size() < target) {
    out +=
        "{\"id\":\"u" + std::to_string(++message) + "\",\"type\":\"user\",\"content\":[{\"text\":";
    append_prose(out, rng, rng.between(8, 80));
    out += "}]}\n";
    for (std::uint64_t turn = rng.between(2, 8); turn > 0 && out.size() < target; --turn) {
      // The message id also forms the id of its tool call, which is repeated in the
      // functionResponse, so a call and its result can be matched.
      const std::string id = "g" + std::to_string(++message);
      out += "{\"id\":\"" + id +
             "\",\"type\":\"gemini\",\"model\":\"gemini-2.5-pro\","
             "\"thoughts\":[{\"subject\":\"Planning\",\"description\":";
      append_prose(out, rng, rng.between(10, 60));
      out += "}],\"content\":";
      append_prose(out, rng, rng.between(5, 60));
      out += ",\"toolCalls\":[{\"id\":\"read_file_" + id +
             "\",\"name\":\"read_file\",\"args\":"
             "{\"absolute_path\":\"/home/dev/service/src/module.cc\"},\"status\":\"success\","
             "\"result\":[{\"functionResponse\":{\"id\":\"read_file_" +
             id +
             "\",\"name\":"
             "\"read_file\",\"response\":{\"output\":";
      append_code(out, rng, rng.between(5, 120));
      out += "}}}]}],\"tokens\":{\"input\":" + std::to_string(rng.between(2000, 9000)) +
             ",\"output\":" + std::to_string(rng.between(50, 900)) +
             ",\"cached\":0,\"thoughts\":" + std::to_string(rng.between(0, 400)) +
             ",\"tool\":0,\"total\":" + std::to_string(rng.between(3000, 10000)) + "}}\n";
      // A $set record follows each model message and carries a changed session field, so the
      // reader has to handle lines that are not messages. The remainder by 10 keeps the seconds to
      // one digit, which the literal 0 before it completes: message 27 gives 09:00:07.
      out += "{\"$set\":{\"lastUpdated\":\"2025-06-03T09:00:0" + std::to_string(message % 10) +
             ".000Z\"}}\n";
    }
  }
  return out;
}

// Checks that Auto detects `expected` and gives the trace the named format
// gives (when `detectable`); prints the trace's size.
bool check_input(const char* label, const std::string& text, kf::TraceFormat expected,
                 bool detectable) {
  auto named = kf::parse_trace(text, expected);
  // Without detection there is nothing to compare with, so it is enough that the named format
  // reads the text.
  if (!detectable) {
    if (!named) {
      std::fprintf(stderr, "%s: reading failed: %s\n", label, named.error().chained().c_str());
      return false;
    }
    std::printf("%s: %zu bytes (%.1f MB), %zu steps, %u tokens\n", label, text.size(),
                static_cast<double>(text.size()) / 1e6, named->steps.size(), named->total_tokens);
    return true;
  }
  auto detected = kf::detect_trace_format(text);
  // Detection is checked by itself before the traces are compared, so a wrong format is reported
  // as such and not as a reading failure or a difference.
  if (!detected || *detected != expected) {
    std::fprintf(stderr, "%s: detection did not pick %s\n", label,
                 std::string(kf::as_str(expected)).c_str());
    return false;
  }
  auto automatic = kf::parse_trace(text, kf::TraceFormat::Auto);
  if (!named || !automatic) {
    // Reports the error of the first read that failed, with the named one taking precedence when
    // both did.
    std::fprintf(stderr, "%s: reading failed: %s\n", label,
                 (!named ? named : automatic).error().chained().c_str());
    return false;
  }
  // Compares the whole traces, not just their sizes, so the two timed ways of reading are known to
  // do the same work.
  if (*named != *automatic) {
    std::fprintf(stderr, "%s: Auto and the named format give different traces\n", label);
    return false;
  }
  std::printf("%s: %zu bytes (%.1f MB), %zu steps, %u tokens\n", label, text.size(),
              static_cast<double>(text.size()) / 1e6, named->steps.size(), named->total_tokens);
  return true;
}

// The tasks of one input: ours with Auto and named, and the reference.
struct Bench {
  // Holds a pointer to the input, which must outlive it, and owns the results of the reads. The
  // tasks' functions store into these members and later clear them, which lets run_rounds time the
  // reading and the freeing apart.
  const char* label;
  const std::string* text;
  kf::TraceFormat format;
  bool lines;       // the reference parses each line
  bool detectable;  // Auto finds the format
  kf::Result<kf::Trace> auto_result = kf::Trace{};
  kf::Result<kf::Trace> named_result = kf::Trace{};
  kf::JsonValue reference{};
};

// Builds the tasks in an order other code relies on: report takes the last as the reference, and
// main finds the named read at index 1, or at 0 when there is no Auto task. The functions hold a
// reference to `b`, so it must outlive the tasks and stay where it is.
std::vector<Task> tasks_of(Bench& b) {
  std::vector<Task> tasks;
  if (b.detectable) {
    tasks.push_back({"parse_trace(Auto)",
                     [&b] {
                       b.auto_result = kf::parse_trace(*b.text, kf::TraceFormat::Auto);
                       // A failed read adds nothing to the sink. The inputs have passed
                       // check_input before any timing starts.
                       g_sink += b.auto_result ? b.auto_result->steps.size() : 0;
                     },
                     [&b] { b.auto_result = kf::Trace{}; },
                     {}});
  }
  tasks.push_back({"parse_trace(named)",
                   [&b] {
                     b.named_result = kf::parse_trace(*b.text, b.format);
                     g_sink += b.named_result ? b.named_result->steps.size() : 0;
                   },
                   [&b] { b.named_result = kf::Trace{}; },
                   {}});
  if (b.lines) {
    tasks.push_back({"nlohmann::json::parse (per line)",
                     [&b] {
                       const std::string& t = *b.text;
                       std::size_t pos = 0;
                       while (pos < t.size()) {
                         std::size_t end = t.find('\n', pos);
                         // A last line without a line feed ends at the end of the text. `pos` then
                         // becomes size + 1, which ends the loop.
                         if (end == std::string::npos) end = t.size();
                         if (end > pos) {
                           // The value is destroyed at the end of each pass, so the reference's
                           // peak here reflects one line at a time, not the whole input. The last
                           // argument turns exceptions off: bad JSON yields a discarded value.
                           kf::JsonValue v =
                               kf::JsonValue::parse(t.data() + pos, t.data() + end, nullptr, false);
                           g_sink += v.size();
                         }
                         pos = end + 1;
                       }
                     },
                     [] {},
                     {}});
  } else {
    tasks.push_back({"nlohmann::json::parse",
                     [&b] {
                       // The whole document stays in `b.reference` until release, so its full size
                       // counts towards the peak and its destruction is timed apart, as for the
                       // traces.
                       b.reference = kf::JsonValue::parse(*b.text, nullptr, false);
                       g_sink += b.reference.size();
                     },
                     [&b] { b.reference = nullptr; },
                     {}});
  }
  return tasks;
}

// Shared by all reports and the final comparison in main. It starts as true and is combined with
// each check by "and", so one missed target keeps it false to the end.
struct Verdicts {
  bool all_met = true;
};

void report(const Bench& b, const std::vector<Task>& tasks, Verdicts& v) {
  const double bytes = static_cast<double>(b.text->size());
  // Speeds and sizes are printed in units of 10^6 bytes, while the command line sizes are in units
  // of 2^20 bytes, so the default 100 shows up as about 104.9 MB.
  auto mbps = [&](const Task& t) { return bytes / 1e6 / Measure::median(t.m.seconds); };
  std::printf("\n%s (%.1f MB)\n", b.label, bytes / 1e6);
  for (const Task& t : tasks) {
    std::printf(
        "  %-34s %9.2f ms %8.1f MB/s  peak %7.1f MB = %5.2fx input  (%.2f ms to free)\n", t.name,
        Measure::median(t.m.seconds) * 1e3, mbps(t), static_cast<double>(t.m.peak_bytes) / 1e6,
        static_cast<double>(t.m.peak_bytes) / bytes, Measure::median(t.m.free_seconds) * 1e3);
  }
  // The reference is the last task, and the loop below stops before it so that it is not judged
  // against itself.
  const Task& ref = tasks.back();
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) {
    const Task& t = tasks[i];
    // Both speeds are over the same bytes, so this equals the reference's median time divided by
    // ours: 200 ms against 250 ms gives 0.80, which meets the target.
    const double ratio = mbps(t) / mbps(ref);
    const double mem = static_cast<double>(t.m.peak_bytes) / bytes;
    const bool speed_met = ratio >= 0.5;
    const bool mem_met = mem < 4.0;
    v.all_met = v.all_met && speed_met && mem_met;
    std::printf(
        "  %-20s speed ours/nlohmann %5.2fx (target >= 0.5: %s)   peak memory %.2fx input "
        "(target < 4: %s)\n",
        t.name, ratio, speed_met ? "met" : "MISSED", mem, mem_met ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks from the heap, and freed memory kept there for reuse, so
  // repeated runs time the reading, not the kernel handing out fresh pages.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  long transcript_mb = 100;
  long langsmith_mb = 30;
  long session_mb = 16;
  long runs = 5;
  const char* save_prefix = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Options come in pairs, so one without a value after it fails here before its name is looked
    // at. An unknown name falls to the last branch and fails too.
    bool ok = i + 1 < argc;
    if (ok && arg == "--transcript-mb") {
      ok = parse_count(argv[i + 1], transcript_mb);
    } else if (ok && arg == "--langsmith-mb") {
      ok = parse_count(argv[i + 1], langsmith_mb);
    } else if (ok && arg == "--session-mb") {
      ok = parse_count(argv[i + 1], session_mb);
    } else if (ok && arg == "--runs") {
      ok = parse_count(argv[i + 1], runs);
    } else if (ok && arg == "--save") {
      save_prefix = argv[i + 1];
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: ingest_bench [--transcript-mb N] [--langsmith-mb N] "
                   "[--session-mb N] [--runs N] [--save PREFIX]\n");
      // Exit code 2 marks a wrong command line; failures to write files or to read the inputs give
      // 1.
      return 2;
    }
    // Steps over the value just used; the loop's own increment then moves to the next option.
    ++i;
  }

  // Shifting by 20 turns the megabyte counts into bytes. All five texts are made before any timing
  // and stay alive until the end, as the benches below point to them.
  const std::string transcript = make_transcript(static_cast<std::size_t>(transcript_mb) << 20);
  const std::string nested = make_langsmith(static_cast<std::size_t>(langsmith_mb) << 20, false);
  const std::string flat = make_langsmith(static_cast<std::size_t>(langsmith_mb) << 20, true);
  const std::string codex = make_codex_rollout(static_cast<std::size_t>(session_mb) << 20);
  const std::string gemini = make_gemini_session(static_cast<std::size_t>(session_mb) << 20);

  if (save_prefix != nullptr) {
    const std::pair<const char*, const std::string*> files[] = {{".transcript.jsonl", &transcript},
                                                                {".langsmith.json", &nested},
                                                                {".langsmith-array.json", &flat},
                                                                {".codex.jsonl", &codex},
                                                                {".gemini.jsonl", &gemini}};
    for (const auto& [suffix, text] : files) {
      const std::string path = std::string(save_prefix) + suffix;
      std::FILE* f = std::fopen(path.c_str(), "wb");
      bool saved = f != nullptr && std::fwrite(text->data(), 1, text->size(), f) == text->size();
      // Closing writes out what is still buffered, so a full disk may show up only here. The file
      // is closed even when the write came up short.
      if (f != nullptr && std::fclose(f) != 0) saved = false;
      if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }

  // The checks run in order and stop at the first failure, which has then already printed its
  // reason.
  if (!check_input("Claude Code transcript", transcript, kf::TraceFormat::ClaudeCode, true) ||
      !check_input("LangSmith nested export", nested, kf::TraceFormat::LangSmith, true) ||
      !check_input("LangSmith run array", flat, kf::TraceFormat::LangSmith, true) ||
      !check_input("Codex rollout", codex, kf::TraceFormat::Codex, true) ||
      !check_input("Gemini CLI session", gemini, kf::TraceFormat::Gemini, true)) {
    return 1;
  }
  std::printf(
      "median of %ld runs; peak = highest growth of live operator-new bytes during a "
      "read\n",
      runs);

  // The order matters: the comparison after the loop takes index 0 as the Claude Code baseline and
  // indices 3 and 4 as Codex and Gemini.
  Bench benches[] = {
      {"Claude Code transcript (JSON lines)", &transcript, kf::TraceFormat::ClaudeCode, true, true},
      {"LangSmith export (nested child_runs)", &nested, kf::TraceFormat::LangSmith, false, true},
      {"LangSmith export (run array)", &flat, kf::TraceFormat::LangSmith, false, true},
      {"Codex rollout (JSON lines)", &codex, kf::TraceFormat::Codex, true, true},
      {"Gemini CLI session (JSON lines)", &gemini, kf::TraceFormat::Gemini, true, true},
  };
  Verdicts verdicts;
  // Each input's named-format read, in seconds per byte.
  std::vector<double> per_byte;
  // Taken by reference because the tasks store their results in the Bench itself. The tasks are
  // destroyed at the end of each pass, before the next input is measured.
  for (Bench& b : benches) {
    std::vector<Task> tasks = tasks_of(b);
    run_rounds(tasks, static_cast<int>(runs));
    report(b, tasks, verdicts);
    const Task& named = tasks[b.detectable ? 1 : 0];
    // Dividing by the input's length makes inputs of different sizes comparable, which the check
    // below needs.
    per_byte.push_back(Measure::median(named.m.seconds) / static_cast<double>(b.text->size()));
  }
  // The host transcript readers against the Claude Code reader, in the same
  // run: at most its time per byte.
  std::printf("\n");
  for (const std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    // Lower is better here, unlike the speed ratio in report: 9 ns per byte against 10 gives 0.90,
    // which meets the target.
    const double ratio = per_byte[i] / per_byte[0];
    const bool met = ratio <= 1.0;
    verdicts.all_met = verdicts.all_met && met;
    std::printf("%-32s time per byte / Claude Code transcript's %5.2fx (target <= 1: %s)\n",
                benches[i].label, ratio, met ? "met" : "MISSED");
  }
  std::printf("\nall targets %s\n", verdicts.all_met ? "met" : "NOT met");
  // Missed targets are printed but do not change the exit code; it is 1 here only when the reads
  // added nothing to the sink.
  return g_sink == 0 ? 1 : 0;
}
