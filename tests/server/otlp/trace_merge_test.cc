// Start-up recovery of the OTLP spool: receipts the store does not list are
// stored as their requests were, once each and in the order received; old
// receipts without span parts give back only missing rows; unreadable ones
// are reported and skipped.
#include "server/otlp/trace_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../server_test_util.h"
#include "core/provenance/digest.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace kf::server {
namespace {

// The receipt text of `receipt` in the first form, with its traces, as
// written before span parts were kept.
std::string receipt_without_span_parts(OtlpSpoolReceipt receipt) {
  receipt.schema_version = std::string(kOtlpSpoolSchemaV1);
  receipt.span_parts.clear();
  std::string text = write_otlp_spool_receipt_json(receipt);
  const std::string_view tail = ",\"span_parts\":[]}";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  text.resize(text.size() - tail.size());
  return text + "}";
}

class OtlpRecoveryTest : public ::testing::Test {
 protected:
  // The receipt the receiver writes for the JSON export `body`.
  static OtlpSpoolReceipt receipt_of(const std::string& body, std::string received_at) {
    auto groups = parse_otlp_json_parts(body);
    EXPECT_TRUE(groups) << groups.error().chained();
    OtlpRequestTraces prepared = prepare_otlp_request(
        groups ? std::move(*groups) : std::vector<SpanPartGroup>{}, sha256_hex(body));
    OtlpSpoolReceipt receipt;
    receipt.received_at = std::move(received_at);
    receipt.transport = "otlp_http_json";
    receipt.content_encoding = "identity";
    receipt.source_payload_sha256 = sha256_hex(body);
    receipt.traces = std::move(prepared.traces);
    receipt.span_parts = std::move(prepared.span_parts);
    return receipt;
  }

  // Writes `text` into the spool as the receipt `name`, or under a fresh
  // name as the receiver does when `name` is empty; returns the name.
  std::string spool(const std::string& text, const std::string& name = "") {
    if (name.empty()) {
      auto path = write_otlp_spool_receipt(spool_, std::string_view(text));
      EXPECT_TRUE(path) << path.error().chained();
      return path ? path->substr(spool_.size() + 1) : "";
    }
    EXPECT_TRUE(platform::create_dirs(spool_));
    EXPECT_TRUE(platform::write_file_atomic(spool_ + "/" + name, text));
    return name;
  }

  OtlpRecovery recover() const {
    auto r = recover_otlp_spool(store_, spool_);
    EXPECT_TRUE(r) << r.error().chained();
    return r ? std::move(*r) : OtlpRecovery{};
  }

  std::optional<StoredTrace> row(const std::string& name) const {
    return *store_.get_trace(test::otlp_trace_hex(name)).wait();
  }
  std::vector<std::string> receipts() const { return *store_.stored_receipts().wait(); }

  test::TempDir tmp_;
  std::string spool_ = tmp_.file("spool");
  std::string db_ = tmp_.file("store.db");
  TraceStore store_ = *TraceStore::open(db_).wait();
};

TEST_F(OtlpRecoveryTest, StoresEachUnlistedReceiptOnceWithItsSpanParts) {
  // No spool yet: nothing to recover, and no directory is made.
  EXPECT_EQ(recover().recovered, 0u);
  EXPECT_FALSE(platform::list_dir(spool_));

  const OtlpSpoolReceipt first =
      receipt_of(test::otlp_chat_export_json({{"a", 2}, {"b", 1}}), "2025-01-02T03:04:05+00:00");
  const std::string name = spool(write_otlp_spool_receipt_json(first));
  const OtlpRecovery done = recover();
  EXPECT_EQ(done.recovered, 1u);
  EXPECT_TRUE(done.warnings.empty());
  EXPECT_EQ(receipts(), std::vector<std::string>{name});
  const auto a = row("a");
  ASSERT_TRUE(a && row("b"));
  EXPECT_EQ(a->trace, first.traces[0]);
  EXPECT_EQ(row("b")->trace, first.traces[1]);

  // A second start-up finds the receipt stored and leaves the rows alone.
  EXPECT_EQ(recover().recovered, 0u);
  EXPECT_EQ(row("a"), a);

  // A later receipt of "a" merges with the recovered span parts.
  const std::string later_body = test::otlp_chat_export_json({{"a", 1}}, 3);
  spool(write_otlp_spool_receipt_json(receipt_of(later_body, "2025-01-02T03:04:06+00:00")));
  EXPECT_EQ(recover().recovered, 1u);
  const auto merged = row("a");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->trace.steps.size(), 3u);
  EXPECT_EQ(merged->trace.total_tokens, 360u);
  EXPECT_EQ(merged->trace.metadata.at("source_payload_sha256"), sha256_hex(later_body));
  EXPECT_EQ(receipts().size(), 2u);
  // The recovered rows keep their summaries and history as the receiver's
  // writes do: the next start-up has none to give.
  EXPECT_EQ(test::side_row_counts(db_),
            "traces 2, trace_summaries 2, trace_figures 2, trace_history 2");
}

// A receipt of the first form that holds both its traces and their span
// parts is stored as a current one is, its parts merged with later ones.
TEST_F(OtlpRecoveryTest, FirstFormReceiptsWithSpanPartsAreStoredAsTheyWere) {
  OtlpSpoolReceipt first =
      receipt_of(test::otlp_chat_export_json({{"old", 2}}), "2025-01-02T03:04:05+00:00");
  first.schema_version = std::string(kOtlpSpoolSchemaV1);
  const std::string text = write_otlp_spool_receipt_json(first);
  ASSERT_NE(text.find("\"traces\":[{"), std::string::npos) << text.substr(0, 300);
  spool(text);
  spool(write_otlp_spool_receipt_json(
      receipt_of(test::otlp_chat_export_json({{"old", 1}}, 3), "2025-01-02T03:04:06+00:00")));
  EXPECT_EQ(recover().recovered, 2u);
  const auto merged = row("old");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->trace.steps.size(), 3u);
  EXPECT_EQ(merged->trace.total_tokens, 360u);
}

// The names are random: the receipts are applied by their reception time,
// so a span's later version wins whatever the names' order.
TEST_F(OtlpRecoveryTest, ReceiptsAreStoredInTheOrderReceived) {
  const std::string early = test::otlp_chat_export_json({{"v", 1}}, 7);
  std::string late = early;
  const std::string input = "{\"intValue\":\"100\"}";
  ASSERT_NE(late.find(input), std::string::npos);
  late.replace(late.find(input), input.size(), "{\"intValue\":\"300\"}");
  spool(write_otlp_spool_receipt_json(receipt_of(late, "2025-01-02T03:04:06+00:00")),
        "otlp-a.json");
  spool(write_otlp_spool_receipt_json(receipt_of(early, "2025-01-02T03:04:05+00:00")),
        "otlp-b.json");
  EXPECT_EQ(recover().recovered, 2u);
  const auto v = row("v");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->trace.steps.size(), 1u);
  EXPECT_EQ(v->trace.total_tokens, 320u);
  EXPECT_EQ(receipts(), (std::vector<std::string>{"otlp-a.json", "otlp-b.json"}));
}

TEST_F(OtlpRecoveryTest, ReceiptsWithoutSpanPartsGiveBackMissingRowsOnly) {
  test::save_row(store_, test::otlp_trace_hex("kept"), "planner", std::nullopt);
  const auto kept = row("kept");
  ASSERT_TRUE(kept);
  const OtlpSpoolReceipt missing =
      receipt_of(test::otlp_chat_export_json({{"missing", 2}}), "2025-01-02T03:04:05+00:00");
  const std::string missing_name = spool(receipt_without_span_parts(missing));
  const std::string kept_name = spool(receipt_without_span_parts(
      receipt_of(test::otlp_chat_export_json({{"kept", 1}}), "2025-01-02T03:04:06+00:00")));

  const OtlpRecovery done = recover();
  EXPECT_EQ(done.recovered, 2u);
  EXPECT_TRUE(done.warnings.empty());
  ASSERT_TRUE(row("missing"));
  EXPECT_EQ(row("missing")->trace, missing.traces[0]);
  EXPECT_EQ(row("kept"), kept);
  auto both = std::vector<std::string>{missing_name, kept_name};
  std::ranges::sort(both);
  EXPECT_EQ(receipts(), both);
  EXPECT_EQ(recover().recovered, 0u);
}

TEST_F(OtlpRecoveryTest, UnreadableReceiptsAreReportedAndSkipped) {
  spool("{\"schema_version\":", "otlp-broken.json");
  spool("", "otlp-empty.json");
  // Neither a temporary file nor any other name is a receipt.
  spool("{\"schema_version\":", ".otlp-0000.tmp");
  spool("notes", "notes.txt");
  const std::string good = spool(write_otlp_spool_receipt_json(
      receipt_of(test::otlp_chat_export_json({{"good", 1}}), "2025-01-02T03:04:05+00:00")));

  for (int run = 0; run < 2; ++run) {
    const OtlpRecovery done = recover();
    EXPECT_EQ(done.recovered, run == 0 ? 1u : 0u);
    ASSERT_EQ(done.warnings.size(), 2u) << run;
    for (const char* name : {"otlp-broken.json", "otlp-empty.json"}) {
      const std::string head = "OTLP spool receipt " + spool_ + "/" + name +
                               " was not recovered: unreadable OTLP spool receipt";
      EXPECT_TRUE(std::ranges::any_of(done.warnings, [&](const std::string& w) {
        return w.starts_with(head);
      })) << head;
    }
  }
  EXPECT_TRUE(row("good"));
  EXPECT_EQ(receipts(), std::vector<std::string>{good});
}

// Receipts are read as the writer writes them: a link to a receipt outside
// the spool is not followed, a receipt of another schema is not taken, and
// each is named; a spool that is no directory holds nothing to recover.
TEST_F(OtlpRecoveryTest, LinksForeignSchemasAndASpoolThatIsAFileAreSkipped) {
  const std::string outside = tmp_.file("outside.json");
  ASSERT_TRUE(platform::write_file_atomic(
      outside, write_otlp_spool_receipt_json(receipt_of(
                   test::otlp_chat_export_json({{"linked", 1}}), "2025-01-02T03:04:05+00:00"))));
  ASSERT_TRUE(platform::create_dirs(spool_));
  std::filesystem::create_symlink(outside, spool_ + "/otlp-linked.json");
  OtlpSpoolReceipt foreign =
      receipt_of(test::otlp_chat_export_json({{"foreign", 1}}), "2025-01-02T03:04:05+00:00");
  foreign.schema_version = "kestrelfin-otlp-spool/v0";
  spool(write_otlp_spool_receipt_json(foreign), "otlp-foreign.json");
  std::filesystem::create_directory(spool_ + "/otlp-dir.json");
  spool(write_otlp_spool_receipt_json(
      receipt_of(test::otlp_chat_export_json({{"good", 1}}), "2025-01-02T03:04:05+00:00")));

  const OtlpRecovery done = recover();
  EXPECT_EQ(done.recovered, 1u);
  EXPECT_EQ(done.unreadable, 3u);
  const std::string head = "OTLP spool receipt " + spool_ + "/";
  EXPECT_EQ(done.warnings,
            (std::vector<std::string>{
                head + "otlp-dir.json was not recovered: it is not a regular file",
                head + "otlp-foreign.json was not recovered: unreadable OTLP spool receipt: "
                       "schema_version \"kestrelfin-otlp-spool/v0\" is not "
                       "\"kestrelfin-otlp-spool/v2\" or \"kestrelfin-otlp-spool/v1\"",
                head + "otlp-linked.json was not recovered: it is a symbolic link",
            }));
  EXPECT_TRUE(row("good"));
  EXPECT_FALSE(row("linked"));
  EXPECT_FALSE(row("foreign"));

  // A spool path that is a file: a warning, nothing stored, no failure.
  const std::string file = tmp_.file("spool-file");
  ASSERT_TRUE(platform::write_file_atomic(file, "x"));
  auto from_file = recover_otlp_spool(store_, file);
  ASSERT_TRUE(from_file) << from_file.error().chained();
  EXPECT_EQ(from_file->recovered, 0u);
  EXPECT_EQ(from_file->warnings,
            std::vector<std::string>{"warning: OTLP spool " + file +
                                     " is not a directory; no receipt was recovered"});
}

// A write that fails stops the recovery, names the receipt and leaves it
// unlisted for the next start-up.
TEST_F(OtlpRecoveryTest, AFailedWriteFailsTheRecovery) {
  const std::string name = spool(write_otlp_spool_receipt_json(
      receipt_of(test::otlp_chat_export_json({{"r", 1}}), "2025-01-02T03:04:05+00:00")));
  test::raw_sql(db_,
                "CREATE TRIGGER refuse BEFORE INSERT ON traces "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = recover_otlp_spool(store_, spool_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chained().starts_with("cannot store OTLP spool receipt " + name))
      << failed.error().chained();
  EXPECT_TRUE(receipts().empty());
  test::raw_sql(db_, "DROP TRIGGER refuse;");
  EXPECT_EQ(recover().recovered, 1u);
  EXPECT_TRUE(row("r"));
}

}  // namespace
}  // namespace kf::server
