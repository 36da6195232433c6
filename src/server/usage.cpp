/*
 * Builds the program's help text as one string and writes it to standard error. The text has two
 * sources: lines laid out by hand that are copied as they stand, and groups of server commands
 * kept as pattern and description, which are padded into columns while the text is built.
 * UsageText joins the banner, the hand-made lines and the groups in table order, and PrintUsage
 * sends the result out. The tables are constant and each call builds its own string, so no order
 * of calls is needed. They are text only: an option changed in the program has to be changed here
 * by hand.
 */
#include "server/usage.h"

#include <cstdio>
#include <string_view>

#include "runtime/run_mode.h"

namespace tarvo {
namespace {

// An entry is copied unchanged, so it must carry its own blanks and line end. Descriptions start
// at offset 30: the first option line has 10 characters up to the opening bracket, 12 of options
// and 8 blanks. A group with column 26 lands on the same offset, because CommandLine puts 4 blanks
// in front. An entry holding just a line end makes the blank line between two forms. None follows
// the last entry, so the first group heading comes directly below it.
constexpr std::string_view kForms[] = {
    "Usage:\n",
    "(1) TARVO <-!#|-v|-u#>        Report as in dicom.ini|stdout|UDP(#=port)\n",
    "          [-^|-l|-Lfile]      GUI/Normal/Debug log to file\n",
    "          [-p#|-hAE|-qIP|-b]  Set port|AE|Target IP|Single thread debug mode\n",
    "          [-wDIR]             Set the working directory for tarvo(ini,dic,...)\n",
    "          [-i|-r|-arDEVICE]   Init|Init/regenerate DB|Regen single device\n",
    "          [-d|-m|-k]          List (-d) devices (-m) AE map (-k) DICOM.SQL\n",
    "          [-t|-o]             Test console|Test database\n",
    "          [-sOpt|-esap d u p] Create ODBC source (WIN32), database with SApw\n",
    "          [-nd|-nc#,FILE]     VEK de-/compress# FILE\n",
    "          [-nu IN OUT]        Generic decompress VEK file\n",
    "          [-jd|-jc#,FILE]     JPEG de-/compress# FILE\n",
    "          [-j*##|-j-##,FILE]  Recompress FILE to ##\n",
    "          [-as#,N|-amFROM,TO] Select#KB to archive of MAGN|move device data\n",
    "          [-au|-aeFROM,TO]    Undo select for archiving|rename device\n",
    "          [-av|-atDEVICE]     Verify mirror disk|Test read files for DEVICE\n",
    "          [-abJUKEBOX1.2,N]   Make cacheset to burn JUKEBOX1,CD2 from MAGN\n",
    "          [-acJUKEBOX1.2]     Verify JUKEBOX1,CD2 against cacheset\n",
    "          [-adJUKEBOX1.2]     Verify and delete cacheset for JUKEBOX1, CD2\n",
    "          [-f<p|t|s|i>ID]     Delete DB for Patient, sTudy, Series, Image\n",
    "          [-f<e|d|z>file]     Enter/Delete DB of file, Zap server file\n",
    "          [-faFILE<,ID>]      Add file to server<optionally change PATID>\n",
    "          [-zID]              Delete (zap) patient\n",
    "          [-frDEVICE,DIR]     Regen single directory DIR on DEVICE\n",
    "          [-f<c|k>PATID,file] Change/Kopy PATID of file (irreversible/once)\n",
    "          [-f?file|-fu|-c#]   get UID of file|Make new UID|UID helper(0..99)\n",
    "          [-ff#]              Delete old patients until #MB free\n",
    "          [-gSERVER,DATE]     grab images from SERVER of date not on here\n",
    "          [-yQUERY_STRING]    run as cgi client avoiding environment\n",
    "                              Otherwise: run as threaded server, port=1111\n",
    "\n",
    "(2) TARVO FileMapping         Run server child; shared memory has socket#\n",
    "\n",
    "(3) TARVO <-pPORT> <-qIP> --command:arguments\n",
    "                              Send command to (this or other) running server\n",
    "                              (works directly - use with care)\n",
};

// One command line: the pattern padded to the group's column (at least one blank), then the
// description. A row with its own column keeps it.
struct Row {
  // The padding counts bytes, so this should stay plain ASCII; a character of several bytes would
  // pull the description to the left. The view points at a string literal, which lives as long as
  // the program.
  std::string_view pattern;
  // Carries no line end, because CommandLine adds it. A leading blank is kept, as in "
  // patient|study|series in sample file", which sets that text in as a continuation of the row
  // above.
  std::string_view description;
  // 0 means that the row follows its group. The four attach rows use 36 inside a group of 26:
  // "--attachrtplantortstruct:plan,struc" is 35 characters long, so 36 leaves one blank and the
  // four descriptions line up.
  int column = 0;
};

// An aggregate filled by position: the order of the fields is the order of the values in each
// entry of kGroups, so moving a field means rewriting the table.
struct Group {
  // Includes its line end, since UsageText adds nothing to it. It also gets no indent, so it
  // stands at the left edge above rows that begin with 4 blanks.
  std::string_view heading;
  // Width of the pattern field without the 4 leading blanks, so 40 puts the descriptions at offset
  // 44. A pattern has to be shorter than this for its description to line up:
  // "--moveseries:src,dst,patid:seruid,stuid" has 39 characters and just fits 40.
  int column;
  // False on the database group, so that the DbaseIII rows after it read as its continuation, and
  // on the last group, so that the text ends right after its final command.
  bool blank_after;
  // An initializer_list only refers to an array. The arrays of kGroups last as long as the table,
  // but a copy of a Group would still refer to the original's rows, so walk the groups by
  // reference, as UsageText does.
  std::initializer_list<Row> rows;
};

// Groups and rows are printed in the order written here. A pattern may carry a cut parameter name
// to stay below its column: "--delete_application:inde" has 25 characters, which leaves one blank
// in a field of 26. A new command needs just a row in its group; the padding follows from the
// group's column.
const Group kGroups[] = {
    {"Delete options:\n",
     40,
     true,
     {{"--deleteimagefile:file", "Delete given image file from server"},
      {"--deletepatient:patid", "Delete patient with all its images"},
      {"--deletestudy:patid:studyuid", "Delete one study of a patient"},
      {"--deletestudies:date(range)", "Delete the studies of a date (range)"},
      {"--deleteseries:patid:seriesuid", "Delete one series of a patient"},
      {"--deleteimage:patid:sop", "Delete one image of a patient"},
      {"--deleteimagefromdb:file", "Delete an image from the database only"},
      {"--deletesopfromdb:pat,study,series,sop", "Delete a SOP from the database only"}}},
    {"DICOM move options:\n",
     40,
     true,
     {{"--movepatient:source,dest,patid", "Move patient, source e.g. (local)"},
      {"--movestudy:source,dest,patid:studyuid", "Move study, patid: optional"},
      {"--moveaccession:source,dest,patid:acc", "Move by accession number"},
      {"--movestudies:source,dest,date(range)", "Move the studies of a date (range)"},
      {"--moveseries:src,dst,patid:seruid,stuid", "Move series, patid: optional"},
      {"--move:src,dst,p,st,ser,sop", "Move any level, empty levels match all"}}},
    {"Modification of dicom objects:\n",
     26,
     true,
     {{"--modifypatid:patid,file", "Change patid of given file"},
      {"--anonymize:patid,file", "Anonymize given file"},
      {"--modifystudy:p,st,script", "Change items in patient or study"},
      {"--modifyseries:p,se,scrip", "Change items in patient or series"},
      {"--modifier:p,st,se,so,ch,s", "Change(ch=1)/copy pat/st/ser/sop"},
      {"--modifyimage:file,script", "Change items in file"},
      {"--mergestudy:uid,uid,..", "Start merging studies into one"},
      {"--mergestudyfile:file", "Merge the study of the file"},
      {"--mergeseries:uid,uid,..", "Start merging series into one"},
      {"--mergeseriesfile:file", "Merge the series of the file"},
      {"--attachanytopatient:any,sample", "Modify uids to attach any object to", 36},
      {"--attachanytostudy:any,sample", " patient|study|series in sample file", 36},
      {"--attachanytoseries:any,sample", " Do not attach same at different levels", 36},
      {"--attachrtplantortstruct:plan,struc", "Attach rtplan to rtstruct", 36}}},
    {"Maintenance options:\n",
     26,
     true,
     {{"--initializetables:", "Clear and create database"},
      {"--initializetables:1", "Clear and create database without indices"},
      {"--initializetables:2", "Clear and create worklist database"},
      {"--regen:", "Re-generate entire database"},
      {"--regendevice:device", "Re-generate database for device"},
      {"--regendir:device,dir", "Re-generate database for directory"},
      {"--regenfile:file", "Re-enter given file in database"},
      {"--makespace:#", "Delete old patients to make #MB space"},
      {"--quit:", "Stop the server"},
      {"--safequit:", "Stop the server when not active"}}},
    {"Logging options:\n",
     26,
     true,
     {{"--debuglog_on:file/port", "Start debug logging"},
      {"--log_on:file/port/pipe", "Start normal logging"},
      {"--debuglevel:#", "Set debug logging level"},
      {"--display_status:file", "Display server status"},
      {"--status_string:file", "Display status string of submit operation"},
      {"--checklargestmalloc:", "Estimate DICOM object size limit"},
      {"--get_freestore:dev,fmt", "Report free #Mb on device"},
      {"--testmode:#", "Append # to dicom filenames"},
      {"--echo:AE,file", "Echo server; show response"}}},
    {"Configuration options:\n",
     26,
     true,
     {{"--get_param:name,fmt", "Read any parameter from DICOM.INI"},
      {"--get_ini_param:name,fmt", "Read any parameter from DICOM.INI"},
      {"--get_ini_num:index,fmt", "List any entry from DICOM.INI"},
      {"--get_ini:fmt", "List all entries from DICOM.INI"},
      {"--put_param:name,value", "Write any parameter to DICOM.INI"},
      {"--delete_param:name", "Delete any parameter from DICOM.INI"},
      {"--read_ini:", "Re-read all parameters from DICOM.INI"},
      {"--get_amap:index,fmt", "List any entry in ACRNEMA.MAP"},
      {"--get_amaps:fmt", "List all entries in ACRNEMA.MAP"},
      {"--put_amap:i,AE,ip,p#,cmp", "Write entry in memory for ACRNEMA.MAP"},
      {"--delete_amap:index", "Delete entry in memory for ACRNEMA.MAP"},
      {"--write_amap:", "Write ACRNEMA.MAP from memory to disk"},
      {"--read_amap:", "Re-read ACRNEMA.MAP from disk to memory"},
      {"--get_sop:index,fmt", "List accepted SOP classes"},
      {"--put_sop:index,UID,name", "Change/add accepted SOP class"},
      {"--delete_sop:index", "Delete accepted SOP class"},
      {"--get_transfer:index,fmt", "List accepted transfer syntaxes"},
      {"--put_transfer:in,UID,nam", "Change/add accepted transfer syntax"},
      {"--delete_transfer:index", "Delete accepted transfer syntax"},
      {"--get_application:idx,fmt", "List accepted application contexts"},
      {"--put_application:i,U,n", "Change/add accepted application context"},
      {"--delete_application:inde", "Delete accepted application context"},
      {"--get_localae:index,fmt", "List accepted local AE titles"},
      {"--put_localae:in,AE,name", "Change/add accepted local AE title"},
      {"--delete_localae:index", "Delete accepted local AE title"},
      {"--get_remoteae:index,fmt", "List accepted remote AE titles"},
      {"--put_remoteae:in,AE,name", "Change/add accepted remote AE title"},
      {"--delete_remoteae:index", "Delete accepted remote AE title"},
      {"--get_dic:index,fmt", "List any dicom dictionary item"},
      {"--mk_binary_dic:filename", "Save dictionary in faster binary form"},
      {"--get_sqldef:level,in,fmt", "List any database field definition"}}},
    {"Communication options:\n",
     31,
     true,
     {{"--addimagefile:file,patid", "Copy file into server, optionally new patid"},
      {"--addlocalfile:file,patid", "Copy local file into server, opt. new patid"},
      {"--attachfile:file,script", "Copy file into server, process with script"},
      {"--loadanddeletedir:dir,patid", "Load folder and delete its contents"},
      {"--loadhl7:file", "Load HL7 data into worklist"},
      {"--dump_header:filein,fileout", "Create header dump of file"},
      {"--forward:file,mode,server", "Send file with compr. mode to server"},
      {"--grabimagesfromserver:AE,date", "Update this server from other"},
      {"--prefetch:patientid", "Collect all data of a patient"},
      {"--browsepatient:searchstring", "Select patient in windows GUI"},
      {"--submit:p,s,s,s,target,pw,scr", "Copy data to other server with secure copy"},
      {"--submit2:p,s,s,s,target,c,scr", "Copy data to other server with command"},
      {"--export:p,st,ser,sop,file,scr", "Export selected data to a folder or zip"},
      {"--scheduletransfer:options", "Schedule a transfer of data"}}},
    {"Test options:\n",
     31,
     true,
     {{"--genuid:", "Generate an UID"},
      {"--changeuid:UID", "Give new UID as generated now or before"},
      {"--changeuidback:UID", "Give old UID from one generated above"},
      {"--checksum:string", "Give checksum of string"},
      {"--testcompress:file", "Enter file in server with many compressions"},
      {"--clonedb:AE", "Clone db from server for testing"}}},
    {"Conversion options:\n",
     36,
     true,
     {{"--convert_to_gif:file,size,out,l/w/f", "Downsize and convert to mono GIF"},
      {"--convert_to_bmp:file,size,out,l/w/f", "Downsize and convert to color BMP"},
      {"--convert_to_jpg:file,size,out,l/w/f", "Downsize and convert to color JPG"},
      {"--convert_to_dicom:file,size,comp,f", "Downsize/compress/frame DICOM"},
      {"--extract_frames:file,out,first,last", "Select frames of DICOM file"},
      {"--count_frames:file", "Report number of frames in DICOM file"},
      {"--uncompress:file,out", "Uncompress DICOM"},
      {"--compress:file,mode,out", "Compress DICOM to mode e.g. J2"},
      {"--wadorequest:parameters", "Internal WADO server"}}},
    {"Database options:\n",
     36,
     false,
     {{"--query:table|fields|where|fmt|file", "Arbitrary query output to file"},
      {"--query2:tab|fld|whe|fmt|max|file", "Same but limit output rows to max"},
      {"--patientfinder:srv|str|fmt|file", "List patients on server"},
      {"--studyfinder:srv|str|fmt|file", "List studies on server"},
      {"--seriesfinder:srv|str|fmt|file", "List series on server"},
      {"--imagefinder:srv|str|fmt|file", "List images on server"},
      {"--serieslister:srv|pat|stu|fmt|file", "List series in a study"},
      {"--imagelister:srv|pat|ser|fmt|file", "List files in a series"},
      {"--extract:PatientID = 'id'", "Extract all tables to Xtable.dbf"},
      {"--extract:", "Extract patient dbase table to XA.."},
      {"--todbf:folder|table|query|sort|max", "Query one table to a dbase file"},
      {"--addrecord:table|flds|values", "Append a record to a table"},
      {"--deleterecord:table,where", "Delete the records of a table"}}},
    {"For DbaseIII without ODBC:\n",
     36,
     true,
     {{"--packdbf:", "Pack database, recreate memory index"},
      {"--indexdbf:", "Re-create memory index"}}},
    {"Archival options:\n",
     36,
     true,
     {{"--renamedevice:from,to", "Rename device in database"},
      {"--verifymirrordisk:device", "Verify mirror disk for selected device"},
      {"--testimages:device", "Test read all images on device"},
      {"--movedatatodevice:to,from", "Move patients from one device to another"},
      {"--moveseriestodevice:to,from", "Move series from one device to another"},
      {"--selectlruforarchival:kb,device", "Step 1 for archival: to device.Archival"},
      {"--selectseriestomove:device,age,kb", "Step 1 for move: to device.Archival"},
      {"--preparebunchforburning:to,from", "Step 2 for archival: moves to cache"},
      {"--deletebunchafterburning:deviceto", "Step 3 for archival: deletes from cache"},
      {"--comparebunchafterburning:deviceto", "Part of step 3 - compare jukebox to cache"},
      {"--restoremagflags:", "Undo archival sofar"}}},
    {"Scripting options:\n",
     36,
     false,
     {{"--lua:chunk", "Run lua chunk in server, wait to finish"},
      {"--globallua:chunk", "Run lua chunk in server main thread"},
      {"--luastart:chunk", "Run lua chunk in server, do not wait"},
      {"--dolua:chunk", "Run lua chunk in this tarvo instance"},
      {"--dolua:filename", "Run lua file in this tarvo instance"}}},
};

// Gives one finished line. "--quit:" has 7 characters in a group of column 26, so it gets 19
// blanks, and with the 4 leading blanks its description starts at offset 30.
std::string CommandLine(const Row& row, int column) {
  std::string line = "    ";
  line += row.pattern;
  // A row's own column wins when it is not 0. Columns must not be negative: the cast would turn -1
  // into the largest size, and append would throw.
  const std::size_t width = static_cast<std::size_t>(row.column ? row.column : column);
  // The sizes are compared before they are subtracted because both are unsigned, and a pattern
  // longer than its field would wrap round to a huge count. A pattern that fills the field still
  // gets one blank: "--modifier:p,st,se,so,ch,s" is 26 characters in a field of 26, so its
  // description starts one place further right than those around it.
  line.append(row.pattern.size() < width ? width - row.pattern.size() : 1, ' ');
  line += row.description;
  line += '\n';
  return line;
}

}  // namespace

// The result opens with an empty line, which sets it off from earlier output, and ends with a
// single line end, because the last group asks for no blank line.
std::string UsageText() {
  std::string text = "\n";
  text += "TARVO: PELAN/VEK DICOM server thread and PACS utility application ";
  text += kVersionText;
  text += "\n\n";
  for (std::string_view line : kForms) text += line;
  for (const Group& group : kGroups) {
    text += group.heading;
    // The group's column goes along as the fallback; CommandLine decides for each row whether it
    // applies.
    for (const Row& row : group.rows) text += CommandLine(row, group.column);
    if (group.blank_after) text += "\n";
  }
  return text;
}

// Returns 1 whether or not the write succeeded, so a caller can pass the value on as the exit code
// that startup.h gives for a failure.
int PrintUsage() {
  const std::string text = UsageText();
  // Written by length and not through a format, so a % in a table row would print as it stands.
  // Standard error keeps the help out of standard output, where SendServerCommand puts a server's
  // answer.
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Pushes the text out before returning, so that it is complete even if the caller ends the
  // program next and the stream was given a buffer.
  std::fflush(stderr);
  return 1;
}

}  // namespace tarvo
