// The schema of the image database: the worklist, patient, study, series and
// image tables from the table layouts, each completed by the system's fixed
// columns, and the UIDMODS table of identifier changes, with the primary
// keys and link indexes that queries rely on.
#pragma once

#include <string>

#include "database/database.h"
#include "database/layout.h"

namespace tarvo {

// Kinds of InitializeTables.
enum : int {
  kSchemaWithIndexes = 0,   // primary keys and link indexes
  kSchemaPlain = 1,         // neither
  kSchemaWorkListOnly = 2,  // drops and creates the worklist alone
  // any other value: primary keys, no indexes
};

// Drops and creates the tables on the configured database (SQLServer,
// Username, Password, SQLHost). A worklist that holds data is kept unless the
// kind is kSchemaWorkListOnly. Progress lines go to standard error. Returns 0.
int InitializeTables(int kind);
// The same on an open connection, which it closes at the end: open it again for more work.
int InitializeTables(int kind, Database& db);

// The column definitions of a layout ("Name  varchar(64) PRIMARY KEY not
// null, ..."); `no_primary_key` 1 leaves the key out. Returns 1.
int MakeColumnDefinitions(const DBENTRY* layout, std::string& out, int no_primary_key);
// The column names of a layout, separated by ", ". Returns 1.
int MakeColumnList(const DBENTRY* layout, std::string& out);

}  // namespace tarvo
