// Calls from identifier changes up to the converters, which lie above them: entering a file
// through a converter script (AttachFile). Running a converter on an object goes through the
// store's call upward (store/upward.h), which the converters fill for both.
//
// An unset member means "no converters": the caller's operation fails after one "*** not yet"
// line. The server installs the real ones at start (server/wiring.cpp); tests install fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

class DICOMDataObject;
class ExtendedPDU_Service;

struct UIDModsUpward {
  // Loads `file` (a DICOM file, or an archive whose files are entered one by one), runs the
  // converter `script` on it and, unless the script rejects it, enters it into the server;
  // `stored` receives a text about the stored object. 1 entered, 0 not.
  std::function<int(std::string_view file, std::string_view script, std::string& stored,
                    ExtendedPDU_Service* association)>
      AttachFile;
};

std::shared_ptr<const UIDModsUpward> CurrentUIDModsUpward();
void SetUIDModsUpward(UIDModsUpward upward);

// Runs converter text (`number` -1) or a converter number on the object on behalf of `host`
// through the store's call upward, and gives the converter status. Without converters a
// converter number applies nothing (0), while converter text cannot run: one "*** not yet"
// line, `refused` set, and the caller refuses its work.
int RunConverter(DICOMDataObject& object, int number, std::string_view script,
                 ExtendedPDU_Service* host, bool* refused = nullptr);

// True when converter text can run (the converters are installed).
bool ConvertersRunScripts();

// The converter statuses that end an object's way: destroy and reject.
bool ConverterRejects(int status);

}  // namespace tarvo
