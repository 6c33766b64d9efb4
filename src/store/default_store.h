// Where the commands and `serve` keep their store, and how they open it.
//  - open_default_store: `store.db` in the folder `.kestrelfin` under the
//    home folder (HOME, else USERPROFILE), falling back to an in-memory
//    store when there is no home folder, the folder cannot be created, or
//    the file cannot be opened, each with a warning naming the reason,
//    returned with the store for the command to print. A store that another
//    process holds locked is waited for (the busy timeout of store/sqlite.h),
//    never taken for one that cannot be opened.
//  - serve_db_path / open_serve_store: `--db`, else KESTRELFIN_DB_PATH,
//    else "./kestrelfin.db"; ":mem:" exactly selects an in-memory store.
// Thread-safety: the functions read the environment; call them while no
// other thread changes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/trace_store.h"

namespace kf {

// The reserved database path that stands for a private in-memory store.
inline constexpr std::string_view kInMemoryDbPath = ":mem:";
// The database file of `serve` when neither --db nor KESTRELFIN_DB_PATH is given.
inline constexpr std::string_view kDefaultServeDbPath = "./kestrelfin.db";

// The commands' store and what the command should tell the user about it.
struct DefaultStore {
  TraceStore store;
  // Lines for standard error, in the order they arose, without line feeds.
  std::vector<std::string> warnings;
};

// The commands' store (see above), blocking until it is open. The home
// folder is HOME, else USERPROFILE; a value that is not valid UTF-8 counts
// as unset, an empty one as set (the folder is then relative). On a fallback
// the warnings hold "Warning: could not open persistent store ({reason});
// {advice}. Using an in-memory store: nothing is saved past this command.",
// the reason being "no home folder: HOME and USERPROFILE are not set",
// "cannot create folder {folder}: {system reason}" or the open's whole error
// ("failed to initialise sqlite schema: file is not a database"), the advice
// what to do about it (set HOME, move the folder or the store file aside);
// otherwise they are empty.
// Fails only when even the in-memory store cannot be opened: "in-memory
// store failed" over the cause.
Result<DefaultStore> open_default_store();

// The database path of `serve`: `db` when given, else KESTRELFIN_DB_PATH when
// it is set and valid UTF-8 (an empty value counts), else "./kestrelfin.db".
std::string serve_db_path(const std::optional<std::string>& db);

// The reader threads of `serve`'s file store: reads go on while the writer
// waits for a lock, and each reader keeps its own listings, so a few.
inline constexpr std::size_t kServeStoreReaders = 2;

// Opens the store of `serve` at `path`: in memory for exactly ":mem:", else
// the file (TraceStore::open) with kServeStoreReaders readers.
StoreCall<TraceStore> open_serve_store(const std::string& path);

}  // namespace kf
