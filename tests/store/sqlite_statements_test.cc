// The statements a connection keeps by their text: one given back is used
// again, reset and unbound; two uses of one text at once each get their
// own; a change of the schema between uses is followed; the connection
// closes with statements kept.
#include <gtest/gtest.h>

#include <string>

#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kf::sqlite {
namespace {

constexpr std::string_view kInsert = "INSERT INTO t (v) VALUES (?1)";
constexpr std::string_view kCount = "SELECT count(*), count(v) FROM t";

std::pair<std::int64_t, std::int64_t> counts(Database& db) {
  auto two = first_two_integers(db, kCount);
  EXPECT_TRUE(two);
  return two.value_or(std::pair<std::int64_t, std::int64_t>{-1, -1});
}

TEST(SqliteStatements, KeptStatementsRunAgainResetAndUnbound) {
  test::TempDir dir;
  auto db = Database::open(dir.file("kept.db"));
  ASSERT_TRUE(db) << db.error().chained();
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (v TEXT)"));

  ASSERT_TRUE(execute_bound(*db, kInsert, {"a"}));
  // Given back and taken again: the old binding is gone (v is NULL), so no
  // text of an earlier call is read after its owner let it go.
  {
    auto again = db->prepare_cached(kInsert);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->run());
  }
  EXPECT_EQ(counts(*db), std::make_pair(std::int64_t{2}, std::int64_t{1}));

  // Two of one text at once: each its own statement.
  {
    auto outer = prepare_bound(*db, kCount, {});
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->step().value_or(false));
    ASSERT_TRUE(execute_bound(*db, kInsert, {"b"}));
    EXPECT_EQ(counts(*db), std::make_pair(std::int64_t{3}, std::int64_t{2}));
    EXPECT_EQ(outer->column_int64(0), 2);
  }

  // A kept statement follows a change of the table it reads.
  ASSERT_TRUE(db->execute_batch("ALTER TABLE t ADD COLUMN w TEXT; DELETE FROM t"));
  EXPECT_EQ(counts(*db), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  // A write left with a row answered (RETURNING) is reset when given back,
  // so the transaction around it commits.
  ASSERT_TRUE(db->write_transaction([&]() -> Status {
    auto id = run_returning_integer(*db, "INSERT INTO t (v) VALUES (?1) RETURNING rowid", {"c"});
    if (!id) return fail(id.error());
    auto open = db->prepare_cached("INSERT INTO t (v) VALUES (?1) RETURNING rowid");
    if (!open) return fail(open.error());
    if (auto s = open->bind_text(1, "d"); !s) return s;
    auto row = open->step();
    if (!row) return fail(row.error());
    return {};
  }));
  EXPECT_EQ(counts(*db), std::make_pair(std::int64_t{2}, std::int64_t{2}));
}

}  // namespace
}  // namespace kf::sqlite
