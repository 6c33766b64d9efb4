#include "store/default_store.h"

#include <fmt/core.h>

#include <expected>
#include <utility>

#include "core/text/unicode.h"
#include "platform/env.h"
#include "platform/files.h"

namespace kf {
namespace {

// `dir` joined with one path component; an empty `dir` gives the component
// alone (a relative path).
std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::optional<std::string> env_text(const std::string& name) {
  auto v = platform::get_env(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> store_home_dir() {
  if (auto home = env_text("HOME")) return home;
  return env_text("USERPROFILE");
}

// Why the persistent store could not be had: what failed, with its cause,
// and what the user can do about it.
struct StoreFallback {
  std::string reason;
  std::string advice;
};

// The persistent store, or why it could not be had.
std::expected<TraceStore, StoreFallback> open_home_store() {
  auto home = store_home_dir();
  if (!home) {
    return std::unexpected(StoreFallback{"no home folder: HOME and USERPROFILE are not set",
                                         "set HOME to keep the store"});
  }
  const std::string folder = join_path(*home, ".kestrelfin");
  if (auto made = platform::create_dirs(folder); !made) {
    return std::unexpected(
        StoreFallback{fmt::format("cannot create folder {}: {}", folder, made.error().chained()),
                      fmt::format("move {} aside", folder)});
  }
  const std::string db = join_path(folder, "store.db");
  auto store = TraceStore::open(db).wait();
  if (store) return std::move(*store);
  // The whole cause: "file is not a database" is what tells a damaged store
  // from a locked or unreadable one; the advice names the file.
  return std::unexpected(StoreFallback{store.error().chained(),
                                       fmt::format("move {} aside to start a new store", db)});
}

}  // namespace

Result<DefaultStore> open_default_store() {
  std::vector<std::string> warnings;
  auto store = open_home_store();
  if (store) return DefaultStore{std::move(*store), {}};
  // Audits then save nothing that outlives the command: say so, whatever the
  // reason.
  warnings.push_back(fmt::format(
      "Warning: could not open persistent store ({}); {}. Using an in-memory store: nothing is "
      "saved past this command.",
      store.error().reason, store.error().advice));
  auto memory = TraceStore::open_in_memory().wait();
  if (!memory) return fail(Error::with_cause("in-memory store failed", std::move(memory.error())));
  return DefaultStore{std::move(*memory), std::move(warnings)};
}

std::string serve_db_path(const std::optional<std::string>& db) {
  if (db) return *db;
  if (auto env = env_text("KESTRELFIN_DB_PATH")) return *env;
  return std::string(kDefaultServeDbPath);
}

StoreCall<TraceStore> open_serve_store(const std::string& path) {
  if (path == kInMemoryDbPath) return TraceStore::open_in_memory();
  StoreOptions options;
  options.readers = kServeStoreReaders;
  return TraceStore::open(path, options);
}

}  // namespace kf
