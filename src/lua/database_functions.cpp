// The database functions of scripts: dbquery, sql and listoldestpatients. Each call borrows a
// connection (one the server keeps, or one of its own) and gives it back before it returns.
#include <array>

#include "database/database.h"
#include "lua/internal.h"
#include "query/db_query.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "store/remove.h"

namespace tarvo::lua {
namespace {

// Columns bound at most; columns past these give empty texts.
constexpr int kMaxColumns = 48;
constexpr long kColumnSize = 256;

int DbQuery(lua_State* L) {
  const std::string tables = text_or_empty(L, 1);
  const std::string fields = text_or_empty(L, 2);
  const std::string where = text_or_empty(L, 3);
  const std::string order = text_or_empty(L, 4);
  // Every comma counts, also one inside an expression of the list.
  int columns = 1;
  for (const char c : fields) columns += c == ',' ? 1 : 0;
  QueryDatabase db;
  if (!db.ok()) return 0;
  ++Statistics().QueryFromGui;
  if (GetDebugLevel() >= 4) {
    DebugSink.Printf("Query Tables: %.1000s\n", tables.c_str());
    DebugSink.Printf("Columns     : %.1000s\n", fields.c_str());
    DebugSink.Printf("Where       : %.1000s\n", where.c_str());
    DebugSink.Printf("Order       : %.1000s\n", order.c_str());
  }
  const int parent_lookup = tables == CurrentSettings()->WorkListTableName ? 0 : 1;
  if (!db->DoQuery(tables, fields, where, order, parent_lookup)) return 0;
  const int bound = std::min(columns, kMaxColumns);
  std::vector<std::array<char, kColumnSize>> buffers(static_cast<std::size_t>(bound));
  for (auto& buffer : buffers) buffer.fill(0);
  for (int c = 0; c < bound; ++c)
    db->BindField(c + 1, kBindText, buffers[static_cast<std::size_t>(c)].data(), kColumnSize,
                  nullptr);
  newtable(L);
  int row = 0;
  while (db->NextRecord()) {
    createtable(L, columns, 0);
    for (int c = 0; c < columns; ++c) {
      if (c < bound) {
        pushtext(L, buffers[static_cast<std::size_t>(c)].data());
      } else {
        pushtext(L, "");
      }
      rawseti(L, -2, c + 1);
    }
    rawseti(L, -2, ++row);
    for (auto& buffer : buffers) buffer.fill(0);
  }
  return 1;
}

int Sql(lua_State* L) {
  const std::string statement = text_or_empty(L, 1);
  QueryDatabase db;
  if (!db.ok()) return 0;
  if (!db->Exec(statement)) return 0;
  pushinteger(L, 1);
  return 1;
}

int ListOldestPatients(lua_State* L) {
  const auto max = static_cast<int>(tointeger(L, 1));
  const std::string device = text_or_empty(L, 2);
  const std::string sort = text_or_empty(L, 3);
  std::vector<std::string> list;
  const int n = max == 0 ? 0 : ListPatientsOnDevice(list, max, device, sort);
  newtable(L);
  for (int i = 0; i < n && static_cast<std::size_t>(i) < list.size(); ++i) {
    pushtext(L, list[static_cast<std::size_t>(i)]);
    rawseti(L, -2, i + 1);
  }
  return 1;
}

}  // namespace

void RegisterDatabaseFunctions(lua_State* L) {
  Register(L, "dbquery", &DbQuery);
  Register(L, "sql", &Sql);
  Register(L, "listoldestpatients", &ListOldestPatients);
}

}  // namespace tarvo::lua
