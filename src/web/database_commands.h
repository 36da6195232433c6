// Server commands that read and keep the image database: free queries printed through a
// client's format, the finders and listers at the DICOM levels, dBase copies of tables, single
// records added and deleted, and the database's upkeep (pack, index, schema, cloning).
//
// Every table, column, condition, sort order and value that a client sends is read by the
// database's SQL reader (database/sql_condition.h) and reaches a statement only as the reader
// writes it out again; a text the reader refuses gives the command's failure answer and a "***"
// line. A listing whose format holds markup, or whose target is "cgi", has every value that
// fills it escaped for where it lands (web/escape.h): the link form inside a tag, the text
// form outside one and inside a quoted attribute that is not a link (VALUE='%s'); IDs and UIDs
// print byte for byte.
#pragma once

#include "web/command_call.h"

namespace tarvo::web {

void QueryCommand(CommandCall& call);             // "query:"
void Query2Command(CommandCall& call);            // "query2:"
void PatientFinderCommand(CommandCall& call);     // "patientfinder:"
void StudyFinderCommand(CommandCall& call);       // "studyfinder:"
void SeriesFinderCommand(CommandCall& call);      // "seriesfinder:"
void ImageFinderCommand(CommandCall& call);       // "imagefinder:"
void SeriesListerCommand(CommandCall& call);      // "serieslister:"
void ImageListerCommand(CommandCall& call);       // "imagelister:"
void ExtractCommand(CommandCall& call);           // "extract:"
void ToDbfCommand(CommandCall& call);             // "todbf:"
void AddRecordCommand(CommandCall& call);         // "addrecord:"
void DeleteRecordCommand(CommandCall& call);      // "deleterecord:"
void PackDbfCommand(CommandCall& call);           // "packdbf:"
void IndexDbfCommand(CommandCall& call);          // "indexdbf:"
void InitializeTablesCommand(CommandCall& call);  // "initializetables:"
void CloneDbCommand(CommandCall& call);           // "clonedb:"

}  // namespace tarvo::web
