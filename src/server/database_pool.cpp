#include "server/database_pool.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/settings.h"

namespace tarvo {
namespace {

constexpr std::size_t kMostKept = 32;
constexpr std::uint64_t kMostIdleMs = 60'000;

struct Kept {
  std::unique_ptr<Database> db;
  std::string credentials;
  std::uint64_t since_ms = 0;
};

struct Pool {
  std::mutex lock;
  std::vector<Kept> kept;  // the most recently returned last
};

Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

std::string Credentials(const Settings& s) {
  // Kept in memory only, to tell connections apart; never logged.
  return s.SQLServer + '\n' + s.Username + '\n' + s.Password + '\n' + s.SQLHost + '\n' +
         std::to_string(s.EditionCode);
}

}  // namespace

std::unique_ptr<Database> TakeKeptDatabase() {
  const std::string credentials = Credentials(*CurrentSettings());
  std::vector<Kept> stale;
  {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    const std::uint64_t now = platform::TickCountMs();
    while (!pool.kept.empty()) {
      Kept last = std::move(pool.kept.back());
      pool.kept.pop_back();
      if (last.credentials == credentials && now - last.since_ms < kMostIdleMs)
        return std::move(last.db);
      stale.push_back(std::move(last));
    }
  }
  return nullptr;  // the stale ones are closed here, outside the lock
}

std::unique_ptr<Database> TakeDatabase() {
  if (auto kept = TakeKeptDatabase()) return kept;
  const auto s = CurrentSettings();
  auto db = std::make_unique<Database>();
  if (!db->Open(s->SQLServer, s->Username, s->Password, s->SQLHost)) return nullptr;
  return db;
}

void ReturnDatabase(std::unique_ptr<Database> db) {
  if (!db || !db->Connected) return;
  Kept kept{std::move(db), Credentials(*CurrentSettings()), platform::TickCountMs()};
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.kept.size() < kMostKept) pool.kept.push_back(std::move(kept));
  // Otherwise `kept` closes its connection here; that is rare enough to do under the lock.
}

void ResetDatabasePool() {
  std::vector<Kept> closing;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  closing.swap(pool.kept);
}

}  // namespace tarvo
