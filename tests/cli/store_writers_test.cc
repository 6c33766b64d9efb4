// Many audits at once into one store, as CI jobs sharing a home folder run
// them: the real executable, each audit a process of its own. Contention for
// the database lock makes an audit wait, never fall back to the in-memory
// store nor fail its save.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

// A native trace of six steps whose ids and texts depend on `n`.
std::string writers_trace(int n) {
  std::string steps;
  for (int i = 1; i <= 6; ++i) {
    if (i != 1) steps += ",\n";
    // The token count varies with both numbers: step 2 of trace 1 gets 50 + 14 + 1 = 65.
    steps += "{\"id\": " + std::to_string(i) + ", \"type\": \"reasoning\", \"content\": \"trace " +
             std::to_string(n) + " step " + std::to_string(i) +
             ": check the order and report its state\", \"tokens\": " +
             std::to_string(50 + i * 7 + n % 13) + "}";
  }
  // Each n gives its own trace id, while the agent names repeat after four, so the 200 traces of
  // the first test share four agents.
  return "{\"trace_id\": \"writers-" + std::to_string(n) + "\", \"agent_name\": \"agent-" +
         std::to_string(n % 4) + "\", \"framework\": \"native\", \"steps\": [\n" + steps + "\n]}\n";
}

struct Exit {
  // -1 stands for a child that gave no exit status within the time limit, so a hang fails the
  // check for status 0.
  int status = -1;
  std::string err;
};

Exit audit_once(const std::string& home, const std::string& trace) {
  // HOME sends the child's store into the test's folder, where stored_rows looks for it
  // afterwards.
  test::ChildProcess child({{KF_KESTRELFIN_BINARY, "audit", trace},
                            home,
                            {{"HOME", home}, {"USERPROFILE", std::nullopt}}});
  const auto status = child.wait_exit(std::chrono::seconds(120));
  return {status.value_or(-1), child.stderr_text()};
}

std::size_t stored_rows(const std::string& home) {
  auto store = TraceStore::open(home + "/.kestrelfin/store.db").wait();
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // store that opened.
  EXPECT_TRUE(store) << store.error().chained();
  if (!store) return 0;
  auto rows = store->all_stored().wait();
  EXPECT_TRUE(rows) << rows.error().chained();
  return rows ? rows->size() : 0;
}

// Up to eight audits run at a time, and 8 * 25 = 200 rows must remain at the end.
TEST(StoreWriters, EightProcessesOfTwentyFiveAuditsStoreEveryRow) {
  constexpr int kProcesses = 8;
  constexpr int kAudits = 25;
  test::TempDir home;
  std::vector<std::string> traces;
  // The trace list is complete before the first thread starts; the threads then only read it, so
  // it needs no lock.
  for (int n = 0; n < kProcesses * kAudits; ++n) {
    traces.push_back(home.file("t" + std::to_string(n) + ".json"));
    ASSERT_TRUE(platform::write_file_atomic(traces.back(), writers_trace(n)));
  }
  // Each thread plays one CI job: its audits one after the other.
  std::vector<std::future<std::vector<Exit>>> jobs;
  for (int p = 0; p < kProcesses; ++p) {
    // launch::async forces a thread per job; the default policy may defer the work to get() and
    // run the jobs in turn, without contention. p is copied because the loop changes it, while the
    // captured references stay valid until the jobs are collected below.
    jobs.push_back(std::async(std::launch::async, [&, p] {
      std::vector<Exit> exits;
      // Each job reads its own slice of the list: job 2 at i = 3 takes trace 2 * 25 + 3 = 53.
      for (int i = 0; i < kAudits; ++i)
        exits.push_back(audit_once(home.path(), traces[p * kAudits + i]));
      return exits;
    }));
  }
  int audits = 0;
  for (auto& job : jobs) {
    for (const Exit& e : job.get()) {
      ++audits;
      EXPECT_EQ(e.status, 0) << e.err;
      // Status 0 is not enough: the fallback to the in-memory store also exits with 0 and shows
      // only in its warning.
      EXPECT_EQ(e.err, "") << "no warning, no error";
    }
  }
  EXPECT_EQ(audits, kProcesses * kAudits);
  EXPECT_EQ(stored_rows(home.path()), static_cast<std::size_t>(kProcesses * kAudits));
}

TEST(StoreWriters, AnAuditWaitsEightSecondsForAHeldLockAndSaves) {
  test::TempDir home;
  const std::string db = home.file(".kestrelfin/store.db");
  ASSERT_TRUE(platform::create_dirs(home.file(".kestrelfin")));
  { ASSERT_TRUE(TraceStore::open(db).wait()); }
  const std::string trace = home.file("t.json");
  ASSERT_TRUE(platform::write_file_atomic(trace, writers_trace(1)));

  auto holder = sqlite::Database::open(db);
  ASSERT_TRUE(holder) << holder.error().chained();
  // The store exists already, so the child meets a lock and not a missing file. The exclusive
  // transaction keeps other connections from writing until the COMMIT.
  ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE"));
  // No ASSERT may stand between here and the join: returning early would destroy a joinable
  // thread, which ends the whole test program.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_TRUE(holder->execute_batch("COMMIT"));
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Exit e = audit_once(home.path(), trace);
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  // The clock starts after the releasing thread, so slightly less than eight seconds may be
  // measured; the limit of seven leaves room for that.
  EXPECT_GE(waited, std::chrono::seconds(7)) << "the save waited for the lock";
  EXPECT_EQ(stored_rows(home.path()), 1u);
}

TEST(StoreWriters, AStoreThatIsADirectoryFallsBackWithTheWarning) {
  test::TempDir home;
  // This makes store.db itself a folder, which SQLite cannot open as a database.
  ASSERT_TRUE(platform::create_dirs(home.file(".kestrelfin/store.db")));
  const std::string trace = home.file("t.json");
  ASSERT_TRUE(platform::write_file_atomic(trace, writers_trace(2)));
  const Exit e = audit_once(home.path(), trace);
  // The audit still succeeds, although nothing is saved.
  EXPECT_EQ(e.status, 0);
  const std::string db = home.path() + "/.kestrelfin/store.db";
  EXPECT_EQ(e.err, "Warning: could not open persistent store (failed to open sqlite at " + db +
                       ": unable to open database file); move " + db +
                       " aside to start a new store. Using an in-memory store: nothing is saved "
                       "past this command.\n");
}

}  // namespace
}  // namespace kf::cli
