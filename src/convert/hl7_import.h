// HL7 version 2 messages into the modality worklist: the text is cut into named items (segment,
// field, component and date parts) and each column of the worklist layout whose HL7 tag names
// an item takes its contents; every message becomes one row.
//
// Item names: "MSH.0" (a segment starts; "UNK.0" for a segment without a proper name), "PID.3"
// (a whole field, fields from 1), "PID.3.0" (components or repetitions, from 0), "PID.3.END",
// "PID.7.DATE" and "PID.7.TIME" (the date fields), "EOS" (a segment ends), "EOM" (a message ends,
// also at the end of the text), "ERR" (a last field with no line end).
#pragma once

#include <string>
#include <string_view>

namespace tarvo {
class Database;
}  // namespace tarvo

namespace tarvo::convert {

// The reader's state between items; the caller keeps it for one text.
struct HL7Reader {
  std::string_view text;  // the rest of the text still to read
  std::string name;       // the last item's name
  std::string contents;   // and its contents
  std::string rest;       // components still to come, or the time part of a date field
  char field = '|', component = '^', repetition = '~';
};

// Reads the next item into reader.name / reader.contents. Writes "HL7 item: ..." on DebugSink.
void NextHL7Item(HL7Reader& reader);

// Enters every message of `text` into the worklist table on `db`. Values are quoted by the
// connection's own rules; a message that fills no column inserts nothing.
void ProcessHL7Data(std::string_view text, Database& db);
// The same on a connection of its own ("*** HL7 import: cannot open database" when none opens).
void ProcessHL7Data(std::string_view text);

}  // namespace tarvo::convert
