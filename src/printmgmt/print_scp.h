// The server as a DICOM printer: every command of an association that no storage, query or
// retrieve class took goes to PrintSCP, which answers the film session, film box, image box
// and printer requests of Basic Grayscale and Basic Color Print Management.
//
// Nothing is put on film and no film is kept: each request is logged (or handed to the [lua]
// "printserver" script with its command and data set), counted and answered on its own. The
// image of an image box is written to MAG0's "printer_files" folder as a DICOM file named by
// the image box's SOP instance UID, unless a script takes it. The only thing remembered is
// which image boxes this association's film boxes handed out: an image box N-SET may name
// only one of those, so that no peer writes into another association's print. A film box's
// N-DELETE takes its image boxes back, the film session's N-DELETE all of them.
//
// Threads: PrintSCP runs on its association's thread and uses only that association's
// objects; the film counter and the activity counters are process-wide atomics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo {
class PDU_Service;
}  // namespace tarvo

namespace tarvo::printmgmt {

// A film box this association created: what its image box UIDs are made of.
struct CreatedFilmBox {
  std::string uid;
  int count = 0;  // the film counter modulo 1000 when it was made
  int columns = 0, rows = 0;
};

// What the print service keeps for one association: the printer's attributes while an N-GET
// of the printer is answered, and the film boxes created so far. Starts empty.
struct PrintState {
  std::unique_ptr<DICOMDataObject> printer;
  std::vector<CreatedFilmBox> film_boxes;
};

// Whether `uid` is the UID of an image box of one of the film boxes in `state`.
bool HandedOut(const PrintState& state, std::string_view uid);

// Serves one command. True when it was a print request of a known class and operation and
// its response was written; false otherwise (the association service then ends the
// association). `association_number` (0: no progress lines) names the association in the
// progress lines; `script` is the [lua] "printserver" script (empty: none).
bool PrintSCP(PDU_Service& association, DICOMCommandObject& command, PrintState& state,
              int association_number, const std::string& script);

// The number of film boxes created since the program started.
int FilmCount();

// The image box UID for place `index` of a film box: the film box UID cut at its 50th or 51st
// character, then ".count.columns.rows.index" (count modulo 1000); the film box part is cut
// further so that the whole is at most 64 characters.
std::string ImageBoxUID(std::string_view film_box, int count, int columns, int rows, int index);

// Columns and rows of an Image Display Format value ("STANDARD\C,R"): the numbers after the
// first '\' and the first ','; 1 and 1 without either. Values beyond the int range are
// clamped.
struct DisplayFormat {
  std::int64_t columns = 1;
  std::int64_t rows = 1;
};
DisplayFormat ParseDisplayFormat(std::string_view value);

// The image box SOP instance UID of a request's (0000,1001) value when it may name a file: the
// value up to a zero byte (or without one trailing space) holding only digits and dots.
std::optional<std::string> PrintFileUID(std::string_view value);

}  // namespace tarvo::printmgmt
