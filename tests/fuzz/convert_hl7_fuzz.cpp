// HL7 messages as the worklist import reads them: the input is the text of an HL7 file. The
// reader is run item by item to the end, then the whole text is entered into the worklist
// table of an SQLite database of the fuzz folder.
//
// Besides crashes, checked: the reader comes to the end in a few items per byte, and
// the values stay data: after the import the worklist table still exists and holds at most one
// new row for each message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/hl7_import.h"
#include "database/database.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "sandbox.h"

using namespace tarvo;

namespace {}  // namespace

long long WorkListRows(tarvo::Database& db) {
  return FuzzTableRows(db, tarvo::CurrentSettings()->WorkListTableName);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietSandbox();
  MakeFuzzTables();
  Check(WorkListRows(FuzzDatabase()) >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 14) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  tarvo::convert::HL7Reader reader;
  reader.text = text;
  std::size_t messages = 1;
  for (std::size_t items = 0;; ++items) {
    tarvo::convert::NextHL7Item(reader);
    if (reader.name == "ERR" || (reader.name == "EOM" && reader.text.empty())) break;
    if (reader.name == "EOM") ++messages;
    Check(items < 8 * size + 64);  // each byte gives a few items at most: no endless reading
  }

  tarvo::Database& db = FuzzDatabase();
  const long long before = WorkListRows(db);
  tarvo::convert::ProcessHL7Data(text, db);
  const long long after = WorkListRows(db);
  Check(before >= 0 && after >= before && after - before <= static_cast<long long>(messages));
  if (after > 10000) {
    const std::string table = tarvo::CurrentSettings()->WorkListTableName;
    db.Exec("DELETE FROM " + table);
  }
  return 0;
}
