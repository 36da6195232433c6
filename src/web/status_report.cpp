/*
 * Builds the server's status report as one string and can write it to an open stream.
 * ServerStatusText gathers settings, counters, device space and database facts in a fixed order,
 * and each formatted line passes through Append. The counters are atomics shared with the rest of
 * the server and are only read here. The database part comes last because it depends on a
 * connection that may fail, and the lines before it stand without it.
 */
#include "web/status_report.h"

#include <cstdarg>

#include "database/database.h"
#include "devices/free_space.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"

namespace tarvo {
namespace {

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats one piece of the report into a 512-byte buffer and adds it to the text. vsnprintf
// returns the length the full text would have had, so the size is capped at 511, the characters
// that really are in the buffer. A negative result, a formatting error, adds nothing.
void Append(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[512];
  const int size = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (size > 0)
    out.append(line, std::min<std::size_t>(static_cast<std::size_t>(size), sizeof line - 1));
}

// Indexed by the database kind, so the order of the lines must match the kind numbers: kind 4
// gives the SQLite line, for example.
constexpr const char* kDatabaseTypes[] = {
    "Database type: ODBC connection\n",
    "Database type: built-in Dbase driver\n",
    "Database type: native PostGres connection\n",
    "Database type: native MySQL connection\n",
    "Database type: built-in SQLite driver\n",
    "Database type: built-in Dbase driver (indices disabled)\n",
    "Database type: NULL driver (black hole)\n"};

}  // namespace

const char* DatabaseTypeLine(int kind) {
  return kind >= 0 && kind < static_cast<int>(std::size(kDatabaseTypes)) ? kDatabaseTypes[kind]
                                                                         : "";
}

std::string ServerStatusText() {
  const auto s = CurrentSettings();
  ServerStatistics& c = Statistics();
  std::string out;
  Append(out, "DICOM server '%s' (version %s, port %s, bits %d) was started on %s\n",
         s->MyACRNema.c_str(), std::string(kVersionText).c_str(), s->TCPPort.c_str(), 64,
         TimeText(c.StartTime.load()).c_str());
  Append(out, "Old JPEG decoder=%d, JPEGLIB jpeg codec=%d, LIBJASPER jpeg2000 codec=%d\n", 0, 1, 1);
  // QueryTime is divided by 1000 to fit the line's unit of seconds; the other times are printed as
  // they are counted. The integer division drops the fraction, so 1999 shows as 1.
  Append(out,
         "Run time (s) total %d, query %d, load %d, save %d, compress %d, process %d, gpps %d\n",
         c.TotalTime.load(), c.QueryTime.load() / 1000, c.LoadTime.load(), c.SaveTime.load(),
         c.RecompressTime.load(), c.ProcessTime.load(), c.gppstime.load());
  Append(out, "Associations=%d; Threads=%d (%d open); Images sent=%d, recieved=%d, forwarded=%d\n",
         c.IncomingAssociations.load(), c.ThreadCount.load(), c.OpenThreadCount.load(),
         c.ImagesSent.load(), c.ImagesReceived.load(), c.ImagesForwarded.load());
  // The first number is the sum of grayscale and color image boxes: 3 gray and 2 color ones show
  // as 5 printed, 2 in color.
  Append(out, "Images printed=%d, in color=%d\n",
         c.SetBasicGrayScaleImageBox.load() + c.SetBasicColorImageBox.load(),
         c.SetBasicColorImageBox.load());
  // Finds and moves are counted per query root, and the report shows one sum for each.
  const int finds = c.C_Find_PatientRoot + c.C_Find_StudyRoot + c.C_Find_PatientStudyOnly +
                    c.C_Find_ModalityWorkList;
  const int moves = c.C_Move_PatientRootVEK + c.C_Move_PatientRoot + c.C_Move_StudyRootVEK +
                    c.C_Move_StudyRoot + c.C_Move_PatientStudyOnlyVEK + c.C_Move_PatientStudyOnly;
  Append(out, "Activity: Echo:%d, Find:%d, Move:%d, Unknown:%d, gpps:%d\n", c.EchoRequest.load(),
         finds, moves, c.UnknownRequest.load(), c.gpps.load());
  Append(out,
         "Images (de)compressed: VEK %d, JPEG %d, JPEG2000 %d, RLE %d, Planes removed %d, "
         "Palettes removed %d, Downsize %d\n",
         c.VEKPrivateCompress + c.VEKPrivateDecompress, c.DecompressJpeg + c.CompressJpeg,
         c.DecompressJpeg2000 + c.CompressJpeg2000, c.DecompressedRLE.load(), c.DePlaned.load(),
         c.DePaletted.load(), c.DownSizeImage.load());
  const auto devices = CurrentDevices();
  // The index serves both as the number in the label and as the device asked for its free space,
  // so MAG0 is the first entry of the list.
  for (std::size_t n = 0; n < devices->MAG.size(); ++n)
    Append(out, "Space on MAG%d  : %d MByte\n", static_cast<int>(n),
           static_cast<int>(MAGFreeSpace(static_cast<unsigned>(n))));
  for (std::size_t n = 0; n < devices->CACHE.size(); ++n)
    Append(out, "Space on CACHE%d: %d MByte\n", static_cast<int>(n),
           static_cast<int>(CACHEFreeSpace(static_cast<unsigned>(n))));
  // A connection of its own, used for this report only. When it cannot be opened, the report ends
  // after the device lines, without an error text.
  Database db;
  if (db.Open(s->SQLServer, s->Username, s->Password, s->SQLHost)) {
    out += DatabaseTypeLine(db.Kind);
    int slot = 0;
    for (const DBaseTableInfo& table : db.DBaseTables()) {
      // Ends the list after ten tables: slot is 0 at the first table and 10 at the eleventh, which
      // is no longer printed.
      if (slot++ == 10) break;
      Append(out, "Database %s has %d records\n", table.file_name.c_str(),
             static_cast<int>(table.records));
    }
  }
  return out;
}

void DisplayServerStatus(std::FILE* stream) {
  // The text is complete before the first byte is written, so a slow query does not leave half a
  // report on the stream.
  const std::string text = ServerStatusText();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace tarvo
