#include "store/wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace kf::sqlite {
namespace {

// The gathered writes of one log, and where the last write to it ended.
struct WalBuffer {
  std::vector<char> bytes;
  sqlite3_int64 at = 0;  // the file offset of bytes[0]
  // The offset right after the last write made or gathered; -1 before any.
  sqlite3_int64 last_end = -1;
  // The last write was a commit's last frame header: its page, which
  // follows it, ends the commit.
  bool after_commit_header = false;
  // Why a write of the gathered bytes failed: until the transaction ends,
  // every write, flush and read of the log fails with it, so that no commit
  // is made without them.
  int failed = SQLITE_OK;
};

// A file of the gathering file system: its own fields, then the replaced
// file system's file (`real`, in the same allocation).
struct GatheringFile {
  sqlite3_file base;
  sqlite3_file* real;
  WalBuffer* wal;  // null for every file but a log whose writes are gathered
  // A database's log whose writes are gathered, and a log's database, while
  // both are open (the same connection's, and so the same thread's).
  GatheringFile* paired;
  // A database's name as SQLite gave it: its log's name leads back to it.
  const char* name;
};

sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_gathering{};

// The open databases, by the name pointer SQLite opened them with; never
// destroyed, as a connection may close while the process ends.
struct Databases {
  std::mutex mu;
  std::unordered_map<const char*, GatheringFile*> by_name;
};
Databases& databases() {
  static Databases* const all = new Databases();
  return *all;
}

constexpr std::size_t kFileHead = (sizeof(GatheringFile) + 15) / 16 * 16;
// A frame's header: the page number, then the database's size in pages
// after the commit, which only a commit's last frame gives (big-endian).
constexpr int kFrameHeaderBytes = 24;

GatheringFile* own(sqlite3_file* f) { return reinterpret_cast<GatheringFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return own(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }

// Writes what the buffer holds, in writes of kWriteBytes: SQLite's own
// file system writes at most 128 KiB at a time (it was made for pages).
int flush(GatheringFile* f) {
  WalBuffer* w = f->wal;
  if (w == nullptr) return SQLITE_OK;
  if (w->failed != SQLITE_OK) return w->failed;
  if (w->bytes.empty()) return SQLITE_OK;
  constexpr std::size_t kWriteBytes = std::size_t{64} << 10;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < w->bytes.size() && rc == SQLITE_OK; done += kWriteBytes) {
    const std::size_t n = std::min(kWriteBytes, w->bytes.size() - done);
    rc = f->real->pMethods->xWrite(f->real, w->bytes.data() + done, static_cast<int>(n),
                                   w->at + static_cast<sqlite3_int64>(done));
  }
  w->bytes.clear();
  w->failed = rc;
  return rc;
}

// Lets go of what the buffer holds without writing it: writes of a
// transaction that did not commit, which the log does not read; written
// later, they could overwrite frames another connection has committed since.
void drop(WalBuffer* w) {
  if (w == nullptr) return;
  if (!w->bytes.empty()) {
    w->bytes.clear();
    w->last_end = -1;
  }
  w->after_commit_header = false;
  w->failed = SQLITE_OK;
}

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int gathered_write(GatheringFile* f, const void* data, int amount, sqlite3_int64 offset) {
  WalBuffer* w = f->wal;
  if (w->failed != SQLITE_OK) return w->failed;
  const auto n = static_cast<std::size_t>(amount);
  // Whether this is the page of a commit's last frame, right after its
  // header: whatever is gathered then goes to the file before the write
  // returns, however it was gathered.
  const bool ends_commit = w->after_commit_header && offset == w->last_end;
  w->after_commit_header = is_commit_frame_header(data, amount);
  const bool follows = w->bytes.empty() ? offset == w->last_end
                                        : offset == w->at + static_cast<sqlite3_int64>(w->bytes.size());
  // A write elsewhere in the log (its header, a frame rewritten in place or
  // its checksum made again) or one too large is made at once, after what
  // is gathered.
  bool direct = !follows || n > kWalWriteBufferBytes;
  if (!direct) {
    try {
      if (w->bytes.capacity() == 0) w->bytes.reserve(kWalWriteBufferBytes);
    } catch (const std::bad_alloc&) {
      direct = true;
    }
  }
  if (direct || n > kWalWriteBufferBytes - w->bytes.size()) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  w->last_end = offset + amount;
  if (direct) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  if (w->bytes.empty()) w->at = offset;
  const auto* p = static_cast<const char*>(data);
  // Within the capacity reserved: no allocation.
  w->bytes.insert(w->bytes.end(), p, p + n);
  return ends_commit ? flush(f) : SQLITE_OK;
}

int x_close(sqlite3_file* f) {
  GatheringFile* g = own(f);
  {
    Databases& all = databases();
    const std::lock_guard hold(all.mu);
    if (g->name != nullptr) all.by_name.erase(g->name);
    if (g->paired != nullptr) {
      GatheringFile* other = g->paired;
      other->paired = nullptr;
      // A log that outlives its database is written as it comes.
      if (g->name != nullptr) {
        delete other->wal;
        other->wal = nullptr;
      }
    }
    g->paired = nullptr;
  }
  // What a log's buffer holds when it closes did not commit.
  delete g->wal;
  g->wal = nullptr;
  return g->real->pMethods->xClose(g->real);
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xRead(real_of(f), out, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  GatheringFile* g = own(f);
  if (g->wal == nullptr) return g->real->pMethods->xWrite(g->real, data, amount, offset);
  return gathered_write(g, data, amount, offset);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  GatheringFile* g = own(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  if (g->wal != nullptr) g->wal->last_end = -1;
  return real_methods(f)->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(real_of(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xLock(real_of(f), level);
}

int x_unlock(sqlite3_file* f, int level) {
  GatheringFile* g = own(f);
  // A database unlocked (leaving exclusive locking, or closing) has no write
  // transaction: what its log's buffer holds did not commit.
  if (g->paired != nullptr) drop(g->paired->wal);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(f)->xUnlock(real_of(f), level);
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_methods(f)->xCheckReservedLock(real_of(f), out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileControl(real_of(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }

int x_device_characteristics(sqlite3_file* f) {
  return real_methods(f)->xDeviceCharacteristics(real_of(f));
}

int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real_of(f), page, page_size, extend, out);
}

// The lock of a log's writer, the first of its shared memory's locks.
constexpr int kWalWriteLock = 0;

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = real_methods(f)->xShmLock(real_of(f), offset, n, flags);
  // A writer lets go of the log once its transaction has committed, and
  // everything of a commit is written by then, or rolled back: what its
  // log's buffer still holds did not commit.
  GatheringFile* g = own(f);
  if (rc == SQLITE_OK && g->paired != nullptr && offset <= kWalWriteLock &&
      kWalWriteLock < offset + n && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
    drop(g->paired->wal);
  }
  return rc;
}

void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real_of(f)); }

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_methods(f)->xShmUnmap(real_of(f), delete_flag);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush(own(f)); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFetch(real_of(f), offset, amount, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_methods(f)->xUnfetch(real_of(f), offset, p);
}

// One table for each version a replaced file's methods may have: SQLite
// calls only the methods its version gives.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{version,
                            x_close,
                            x_read,
                            x_write,
                            x_truncate,
                            x_sync,
                            x_file_size,
                            x_lock,
                            x_unlock,
                            x_check_reserved_lock,
                            x_file_control,
                            x_sector_size,
                            x_device_characteristics,
                            version >= 2 ? x_shm_map : nullptr,
                            version >= 2 ? x_shm_lock : nullptr,
                            version >= 2 ? x_shm_barrier : nullptr,
                            version >= 2 ? x_shm_unmap : nullptr,
                            version >= 3 ? x_fetch : nullptr,
                            version >= 3 ? x_unfetch : nullptr};
}

const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2),
                                        methods_of_version(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  GatheringFile* g = own(file);
  g->base.pMethods = nullptr;
  g->wal = nullptr;
  g->paired = nullptr;
  g->name = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHead);
  const int rc = g_root->xOpen(g_root, name, g->real, flags, out_flags);
  const sqlite3_io_methods* real = g->real->pMethods;
  if (real == nullptr) return rc;
  const int version = real->iVersion < 1 ? 1 : (real->iVersion > 3 ? 3 : real->iVersion);
  g->base.pMethods = &kMethods[version - 1];
  if (rc != SQLITE_OK) return rc;
  Databases& all = databases();
  const std::lock_guard hold(all.mu);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    try {
      all.by_name[name] = g;
      g->name = name;
    } catch (const std::bad_alloc&) {
      // Unlisted: its log is written as it comes.
    }
    return rc;
  }
  // A log whose file system does not overwrite the rest of a sector: SQLite
  // then writes a commit's frames and nothing after them to its end. Its
  // database's locks tell when a transaction has ended.
  if ((flags & SQLITE_OPEN_WAL) == 0 || name == nullptr ||
      (real->xDeviceCharacteristics(g->real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) == 0) {
    return rc;
  }
  const auto db = all.by_name.find(sqlite3_filename_database(name));
  if (db == all.by_name.end() || db->second->paired != nullptr) return rc;
  g->wal = new (std::nothrow) WalBuffer();
  if (g->wal == nullptr) return rc;
  g->paired = db->second;
  db->second->paired = g;
  return rc;
}

// The rest of the file system is the replaced one's.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_root->xDelete(g_root, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_root->xAccess(g_root, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_root->xFullPathname(g_root, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_root->xDlOpen(g_root, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_root->xDlError(g_root, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_root->xDlSym(g_root, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_root->xDlClose(g_root, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_root->xRandomness(g_root, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_root->xSleep(g_root, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_root->xGetLastError != nullptr ? g_root->xGetLastError(g_root, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_root->xCurrentTimeInt64(g_root, out);
}
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_root->xSetSystemCall(g_root, name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) {
  return g_root->xGetSystemCall(g_root, name);
}
const char* x_next_system_call(sqlite3_vfs*, const char* name) {
  return g_root->xNextSystemCall(g_root, name);
}

bool install() {
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (root == nullptr || root->iVersion < 2) return false;
  g_root = root;
  sqlite3_vfs& v = g_gathering;
  v.iVersion = root->iVersion >= 3 ? 3 : 2;
  v.szOsFile = static_cast<int>(kFileHead) + root->szOsFile;
  v.mxPathname = root->mxPathname;
  v.zName = "kestrelfin-wal-gathering";
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_get_last_error;
  v.xCurrentTimeInt64 = x_current_time_int64;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = x_set_system_call;
    v.xGetSystemCall = x_get_system_call;
    v.xNextSystemCall = x_next_system_call;
  }
  return sqlite3_vfs_register(&v, 1) == SQLITE_OK;
}

}  // namespace

bool gather_wal_writes() {
  static const bool installed = install();
  return installed;
}

}  // namespace kf::sqlite
