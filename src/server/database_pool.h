// Open database connections kept between associations, so that a new association does not
// pay for a connection of its own each time. A connection is lent to one association at a
// time and comes back at its end; one left idle for a minute, or opened with other settings,
// is closed rather than lent again.
#pragma once

#include <memory>

#include "database/database.h"

namespace tarvo {

// A connection with the settings in force (SQLServer, Username, Password, SQLHost): a kept
// one, else a new one. Null when it cannot be opened (the database layer has logged why).
std::unique_ptr<Database> TakeDatabase();

// A kept connection with the settings in force, without opening one: null when none is kept.
std::unique_ptr<Database> TakeKeptDatabase();

// Gives a connection back for the next association.
void ReturnDatabase(std::unique_ptr<Database> db);

// Closes every kept connection (the settings were read again).
void ResetDatabasePool();

}  // namespace tarvo
