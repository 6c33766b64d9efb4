#include "store/default_store.h"

#include <fmt/core.h>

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

}  // namespace

Result<DefaultStore> open_default_store() {
  std::vector<std::string> warnings;
  if (auto home = store_home_dir()) {
    const std::string folder = join_path(*home, ".kestrelfin");
    if (platform::create_dirs(folder)) {
      auto store = TraceStore::open(join_path(folder, "store.db")).wait();
      if (store) return DefaultStore{std::move(*store), {}};
      warnings.push_back(fmt::format(
          "Warning: could not open persistent store ({}), using in-memory.",
          store.error().message()));
    }
  }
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
  return TraceStore::open(path);
}

}  // namespace kf
