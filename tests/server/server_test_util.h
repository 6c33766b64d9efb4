// Shared pieces of the server tests: stored rows with and without a report,
// running the router on a private I/O context, and request builders.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json_reader.h"
#include "server/router.h"
#include "store/sqlite.h"
#include "store/trace_store.h"

namespace kf::test {

// A JSON text read back as a value; a text that does not read fails the test.
inline JsonValue parse_json(const std::string& text) {
  json::Reader r(text);
  auto v = r.read_any();
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// A stored trace of `steps` steps of 10 tokens; with a TAS, a report with
// that score, grade GOOD and `saved` tokens saved.
inline void save_row(const TraceStore& store, const std::string& id, const std::string& agent,
                     std::optional<double> tas, std::uint32_t saved = 0, int steps = 2) {
  Trace t;
  t.trace_id = id;
  t.agent_name = agent;
  t.framework = "raw";
  for (int i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i);
    s.content = "step";
    s.tokens = 10;
    t.steps.push_back(s);
  }
  std::optional<TraceReport> report;
  if (tas) {
    report.emplace();
    report->trace_id = id;
    report->agent_name = agent;
    report->score.score = *tas;
    report->score.grade = Grade::Good;
    report->savings.tokens_saved = saved;
  }
  auto done = store.save_trace(t, report).wait();
  ASSERT_TRUE(done) << done.error().chained();
}

// Runs one statement on a store file through a second connection.
inline void raw_sql(const std::string& path, const std::string& sql) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().chained();
  auto s = db->execute_batch(sql);
  ASSERT_TRUE(s) << s.error().chained();
}

// The rows a store file holds beside its traces rows, against those rows:
// "traces N, summaries N, figures N, history N" when every row has them
// all, so that no read and no start-up has any to give.
inline std::string side_row_counts(const std::string& path) {
  auto db = sqlite::Database::open(path);
  if (!db) return db.error().chained();
  std::string out;
  for (const char* table : {"traces", "trace_summaries", "trace_figures", "trace_history"}) {
    const auto n = sqlite::first_integer(*db, std::string("SELECT count(*) FROM ") + table);
    out += std::string(out.empty() ? "" : ", ") + table + " " + (n ? std::to_string(*n) : "?");
  }
  return out;
}

inline server::AppState app_state(TraceStore store) {
  return server::AppState{std::move(store),
                          std::make_shared<const std::string>("spool"),
                          server::EventSender::create(),
                          nullptr,
                          {}};
}

// A request from a loopback client: Host localhost:8080 and `headers`.
inline server::Request request(std::string method, std::string target,
                               server::HeaderList headers = {}) {
  server::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.emplace_back("Host", "localhost:8080");
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

// The router's reply, run to its end on a private I/O context.
inline server::Response handle(const server::Router& router, server::Request req) {
  boost::asio::io_context io;
  server::Response out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await router.handle(std::move(req)); },
      boost::asio::detached);
  io.run();
  // A shared body read as the client reads it.
  if (out.shared_body) out.body = *std::exchange(out.shared_body, nullptr);
  return out;
}

inline std::string header_or_none(const server::Response& r, std::string_view name) {
  auto v = r.header(name);
  return v ? std::string(*v) : "(none)";
}

}  // namespace kf::test
