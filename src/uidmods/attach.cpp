/*
 * Gives a file the identity of a stored sample by composing a converter script and passing it on.
 * The public attach functions differ only in the kind number they give Attach, which loads the
 * sample, lets AttachScript write the text and then calls the AttachFile hook. The hook is not
 * reached until the whole script exists. The bridge fetch and the UID lookup stand apart from this
 * path.
 */
#include "uidmods/attach.h"

#include <filesystem>
#include <optional>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/files.h"
#include "query/client_storage.h"
#include "query/clients.h"
#include "query/file_location.h"
#include "runtime/log.h"
#include "runtime/not_yet.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/storage_service.h"
#include "uidmods/upward.h"

namespace tarvo {
namespace {

constexpr std::size_t kMaxSampleValue = 65;

// Attach uses kind as a bare index here and in kDone, so both tables must keep the order of the
// cases in AttachScript.
const char* const kNames[] = {"AttachAnyToPatient", "AttachAnyToStudy", "AttachAnyToSeries",
                              "AttachRTPLANToRTSTRUCT"};
const char* const kDone[] = {"Attached image to patient: %s\n", "Attached image to study: %s\n",
                             "Attached image to series: %s\n", "Attached rtplan to rtstruct: %s\n"};

// DICOM pads values to an even length with a blank or a zero byte; the padding is cut, so "ABC "
// enters the script as "ABC".
std::string SampleValue(const DICOMDataObject& sample, Tag t) {
  std::string value = sample.GetString(t, kMaxSampleValue);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

// The escape that opens a code extension of an ISO 2022 character set: a value in such a set
// holds it, and it ends neither the quote nor the statement.
constexpr unsigned char kEscape = 0x1B;

// The value as the quoted text of a "set" statement, '%' doubled (the converter expands it as
// a macro); nullopt for a value that holds a '"' or another control byte, which would end the
// quote or the statement and cannot be carried unchanged.
std::optional<std::string> Quote(std::string_view value) {
  // The value A%B comes out as "A%%B", quotes included, and an empty value as a bare pair of
  // quotes, so the set statement is still complete.
  std::string out = "\"";
  for (const char c : value) {
    // Without the cast, a byte of 0x80 or above would be negative where char is signed, fall below
    // 0x20 and make names with accented letters fail.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || (byte < 0x20 && byte != kEscape) || byte == 0x7F) return std::nullopt;
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

int Attach(int kind, std::string_view file, std::string_view sample_name,
           ExtendedPDU_Service* association) {
  const std::string name(sample_name);
  std::unique_ptr<DICOMDataObject> sample = query::LoadImageByReference(sample_name);
  if (!sample) {
    ConsoleSink.Printf("***[%s] %s -FAILED: Error on Load (%s)\n", kNames[kind], name.c_str(),
                       kind == 3 ? "struct" : "sample");
    return 0;
  }
  const std::optional<std::string> script = AttachScript(kind, *sample);
  if (!script) {
    ConsoleSink.Printf("***[%s] %s -FAILED: a sample value holds a quote or a control byte\n",
                       kNames[kind], name.c_str());
    return 0;
  }
  std::string stored;
  const auto upward = CurrentUIDModsUpward();
  if (upward->AttachFile)
    (void)upward->AttachFile(file, *script, stored, association);
  else
    SayNotYetOnce("converters; files cannot be attached");
  ConsoleSink.Printf(kDone[kind], stored.c_str());
  return 1;
}

}  // namespace

// Writes one newuids statement and then the set statements, joined with "; ". Kind 1 starts with
// newuids except 0020,000d and ends by setting 0020,000d, the UID that newuids was told to leave
// alone.
std::optional<std::string> AttachScript(int kind, const DICOMDataObject& sample) {
  struct Set {
    const char* target;
    Tag source;
  };
  std::vector<Set> sets = {{"0010,0010", tag::PatientName},
                           {"0010,0020", tag::PatientID},
                           {"0010,0030", tag::PatientBirthDate},
                           {"0010,0040", tag::PatientSex}};
  std::string script;
  switch (kind) {
    case 0:
      script = "newuids";
      break;
    case 1:
      script = "newuids except 0020,000d";
      sets.push_back({"0020,000d", tag::StudyInstanceUID});
      break;
    case 2:
      script = "newuids except 0020,000d|0020,000e";
      sets.push_back({"0020,000d", tag::StudyInstanceUID});
      sets.push_back({"0020,000e", tag::SeriesInstanceUID});
      break;
    default:
      // The plan joins the study but not the series, as 0020,000e is not excepted. The targets
      // with a slash are UIDs inside sequences, referring to the study and the structure set. They
      // are not excepted either, so they must be set after newuids, which would otherwise map them
      // too.
      script = "newuids except 0020,000d";
      sets.push_back({"0020,000d", tag::StudyInstanceUID});
      sets.push_back({"0008,1110/0008,1155", tag::StudyInstanceUID});
      sets.push_back({"300c,0060/0008,1155", tag::SOPInstanceUID});
      break;
  }
  for (const Set& set : sets) {
    script += "; set ";
    script += set.target;
    script += " to ";
    const std::optional<std::string> value = Quote(SampleValue(sample, set.source));
    // One value that cannot be carried gives up the whole script, so a file does not end up with
    // part of the sample's identity.
    if (!value) return std::nullopt;
    script += *value;
  }
  return script;
}

int AttachAnyToPatient(std::string_view file, std::string_view sample,
                       ExtendedPDU_Service* association) {
  return Attach(0, file, sample, association);
}
int AttachAnyToStudy(std::string_view file, std::string_view sample,
                     ExtendedPDU_Service* association) {
  return Attach(1, file, sample, association);
}
int AttachAnyToSeries(std::string_view file, std::string_view sample,
                      ExtendedPDU_Service* association) {
  return Attach(2, file, sample, association);
}
int AttachRTPLANToRTSTRUCT(std::string_view file, std::string_view structure,
                           ExtendedPDU_Service* association) {
  return Attach(3, file, structure, association);
}

std::unique_ptr<DICOMDataObject> LocateFileForBridge(std::string_view reference,
                                                     std::string_view ae) {
  const std::size_t first = reference.find('\\');
  if (first == std::string_view::npos) return nullptr;
  const std::size_t second = reference.find('\\', first + 1);
  if (second == std::string_view::npos) return nullptr;
  CMoveRequest request;
  // For "1.2\3.4\5.6" the backslashes are at 3 and 7, which gives study 1.2, series 3.4 and SOP
  // instance 5.6.
  request.study = std::string(reference.substr(0, first));
  request.series = std::string(reference.substr(first + 1, second - first - 1));
  request.sop_instance = std::string(reference.substr(second + 1));
  // The file read and deleted below is named by this UID: only a plain name.
  if (!IsPlainFileName(request.sop_instance)) return nullptr;
  request.source = std::string(ae);
  request.destination = CurrentSettings()->MyACRNema;
  request.message_id = kOwnBridgeMove;
  DebugSink.Printf("Attempting to locate %s for bridge from %s\n", request.study.c_str(),
                   request.source.c_str());
  (void)IssueCMove(request);
  // The result of the move is ignored; a readable file is what counts. There is no wait here, so
  // the file must be in the bridge folder by the time IssueCMove returns.
  const std::string path = (std::filesystem::path(BridgeFolder()) / request.sop_instance).string();
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  // The caller owns the object. The file is removed whether or not it could be read.
  std::unique_ptr<DICOMDataObject> object = ReadDICOMFile(pdu, path);
  (void)platform::RemoveFile(path);
  return object;
}

int GetImageFileUID(std::string_view reference, std::string& uid) {
  const std::string name(reference);
  std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(reference);
  if (!object) {
    ConsoleSink.Printf("***[GetImageFileUID] %s -FAILED: Error on Load\n", name.c_str());
    return 0;
  }
  for (const Tag& key :
       {tag::PatientID, tag::StudyInstanceUID, tag::SeriesInstanceUID, tag::SOPInstanceUID}) {
    if (!object->GetVR(key)) {
      ConsoleSink.Printf("***[GetImageFileUID] %s -FAILED: file does not contain correct UIDs\n",
                         name.c_str());
      return 0;
    }
  }
  // Assigned only after every check has passed, so on a return of 0 the caller's string is
  // unchanged.
  uid = object->GetString(tag::SOPInstanceUID, 255);
  return 1;
}

}  // namespace tarvo
