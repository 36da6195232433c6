/*
 * Hands out the null back end for PostgreSQL, MySQL and ODBC alike, and makes both library loaders
 * do nothing.
 */
#include "database/backend.h"
std::unique_ptr<DatabaseBackend> MakePostgresBackend(Database& owner) { return MakeNullBackend(owner); }
std::unique_ptr<DatabaseBackend> MakeMySqlBackend(Database& owner) { return MakeNullBackend(owner); }
std::unique_ptr<DatabaseBackend> MakeOdbcBackend(Database& owner) { return MakeNullBackend(owner); }
void LoadPostgresLibrary() {}
void LoadMySQLLibrary() {}
