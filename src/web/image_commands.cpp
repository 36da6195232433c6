/*
 * Turns the argument text of an image command into a picture, a DICOM file, a dump or a frame
 * count. The usual path cuts the text into fields, loads an object by its reference, changes it in
 * memory and writes the result. Results go back through the CommandCall: answer_file names the
 * file made and answer_text holds a short text, and neither is set when the object cannot be
 * loaded. Where a request names its own output file, the result is written there instead. Convert
 * and WadoRequestCommand share Render, and a web header has to be in the file before Render
 * appends the picture to it.
 */
#include "web/image_commands.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "codec/recompress.h"
#include "codec/render.h"
#include "convert/converter.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/data/vr.h"
#include "lua/state.h"
#include "platform/files.h"
#include "query/file_location.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "store/compression_trial.h"
#include "uidmods/attach.h"
#include "web/escape.h"

namespace tarvo::web {
namespace {

using Object = std::unique_ptr<DICOMDataObject>;

constexpr float kGamma = 1.0f;
constexpr int kJpegQuality = 95;
constexpr std::string_view kTestCodes = "unasn1n2n3n4j1j2j3j4j5j6jkjlk1k2k4k8";

// The values index kExtensions and kHeaders in Convert, so a new kind needs its entry at the same
// position in both arrays.
enum class Picture { kGif, kBmp, kJpeg };

// Writes `text` as the start of `file` (replacing it); false when it cannot.
bool WriteHeader(const std::string& file, std::string_view text) {
  // Replaces the whole file, so it has to run before a renderer appends. The dump commands use it
  // to write a complete text as well.
  return platform::ReplaceFile(file, text, platform::FileSync::kUnsynced);
}

// With `append` the picture goes after what the file already holds, which is how it lands behind a
// web header. Gamma reaches only BMP and JPEG, the quality only JPEG.
int Render(Picture kind, Object& object, const std::string& file, int size, bool append, int level,
           int window, int frame) {
  switch (kind) {
    case Picture::kGif:
      return codec::WriteAnimatedGIF(object, file, size, append, level, window, frame);
    case Picture::kBmp:
      return codec::WriteBMP(object, file, size, append, level, window, frame, kGamma);
    case Picture::kJpeg:
      return codec::WriteJPEG(object, file, size, append, level, window, frame, kJpegQuality,
                              kGamma);
  }
  // Reached only by a value outside the enum, since each named kind returns from the switch.
  return 0;
}

// Parts that a request leaves out stay 0.
struct LevelWindowFrame {
  int level = 0, window = 0, frame = 0, fourth = 0;
};

// Reads by position: "40/400/3" gives level 40, window 400, frame 3 and leaves the fourth 0.
LevelWindowFrame ReadLevels(std::string_view text) {
  const auto parts = CutFields(text, '/');
  LevelWindowFrame values;
  int* slots[] = {&values.level, &values.window, &values.frame, &values.fourth};
  // The bound of 4 is the size of `slots`; further parts of the text are ignored.
  for (std::size_t i = 0; i < parts.size() && i < 4; ++i) *slots[i] = LeadingNumber(parts[i]);
  return values;
}

// The third field picks the destination. Empty gives a temporary file with the bare picture, "cgi"
// a temporary file that starts with a web header, and anything else is the file to write, in which
// case answer_file is left alone.
void Convert(CommandCall& call, Picture kind) {
  static const char* const kExtensions[] = {".gif", ".bmp", ".jpg"};
  static const char* const kHeaders[] = {
      "Content-type: image/gif\n\n", "Content-type: image/bmp\n\n", "Content-type: image/jpeg\n\n"};
  const auto fields = CutFields(call.arguments, ',', 4);
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  const int index = static_cast<int>(kind);
  const std::optional<std::string> size_field = FieldAt(fields, 1);
  // A missing or empty size field means 256; a size that is written, even 0, is passed on as read.
  const int size = size_field && !size_field->empty() ? LeadingNumber(*size_field) : 256;
  const std::string target = FieldAt(fields, 2).value_or("");
  const LevelWindowFrame values = ReadLevels(FieldAt(fields, 3).value_or(""));
  std::string file = target;
  bool append = false;
  if (target.empty() || target == "cgi") {
    file = NewTempFile(kExtensions[index]);
    // Append only when the header was really written. Otherwise the renderer is told to start the
    // file itself.
    if (target == "cgi") append = WriteHeader(file, kHeaders[index]);
    call.answer_file = file;
  }
  (void)Render(kind, object, file, size, append, values.level, values.window, values.frame);
}

// The object recoded to `code` ("n.." codes with group 0002 removed); false when it failed.
bool Recode(CommandCall& call, Object& object, std::string_view code) {
  // The emptiness test has to come first, as code[0] is read after it. Either case of the letter
  // counts, so "n4" and "N4" both strip.
  const bool strip = !code.empty() && (code[0] == 'n' || code[0] == 'N');
  return codec::recompress(object, code, "", strip, &call.association) == 1;
}

bool Save(const std::string& file, Object& object) {
  // A local copy, so nothing the save does to the name can reach the caller's string.
  std::string name = file;
  return SaveDICOMFile(name, object.get());
}

std::vector<std::string> Backslashed(std::string_view text) { return CutFields(text, '\\'); }

// Checks characters and length, not the structure of a UID: 1 to 64 digits and dots. A separator
// or wildcard makes it fail.
bool IsUid(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

}  // namespace

void ConvertToGifCommand(CommandCall& call) { Convert(call, Picture::kGif); }
void ConvertToBmpCommand(CommandCall& call) { Convert(call, Picture::kBmp); }
void ConvertToJpgCommand(CommandCall& call) { Convert(call, Picture::kJpeg); }

// Fields are reference, size, code and frame, but they are applied as frame, size, code: one frame
// is cut out first, so the later steps work on that frame alone. The answer file is set only when
// the save succeeds.
void ConvertToDicomCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 4);
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  // Without a frame field the object keeps its frames. A written 0 is not the same as an empty
  // field: it is passed on as a frame number.
  if (const auto frame = FieldAt(fields, 3); frame && !frame->empty())
    (void)codec::ExtractFrame(*object, LeadingNumber(*frame));
  if (const int size = LeadingNumber(FieldAt(fields, 1).value_or("")); size > 0)
    (void)codec::DownsizeImage(*object, nullptr, size);
  std::string code = FieldAt(fields, 2).value_or("");
  // No code means "un", the code UncompressCommand uses.
  if (code.empty()) code = "un";
  (void)Recode(call, object, code);
  const std::string file = NewTempFile(".dcm");
  if (Save(file, object)) call.answer_file = file;
}

void UncompressCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  // The output name is required and is checked before the load, so an incomplete command reads no
  // object.
  if (fields.size() < 2 || fields[1].empty()) return;
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  (void)Recode(call, object, "un");
  (void)Save(fields[1], object);
}

// Both later fields are optional: without a code the object is saved as loaded, and without an
// output name nothing is written. No answer is set either way.
void CompressCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 3);
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  if (const auto code = FieldAt(fields, 1); code && !code->empty())
    (void)Recode(call, object, *code);
  if (const auto out = FieldAt(fields, 2); out && !out->empty()) (void)Save(*out, object);
}

void ExtractFramesCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 4);
  if (fields.size() < 2 || fields[1].empty()) return;
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  const int first = LeadingNumber(FieldAt(fields, 2).value_or(""));
  const auto last_field = FieldAt(fields, 3);
  // Without a fourth field a single frame is taken: "REF,OUT,5" extracts 5 to 5, while
  // "REF,OUT,5,8" extracts 5 to 8.
  const int last = last_field ? LeadingNumber(*last_field) : first;
  (void)codec::ExtractFrames(*object, first, last, 1);
  (void)Save(fields[1], object);
}

void CountFramesCommand(CommandCall& call) {
  // The whole argument text is the reference; it is not cut at commas here.
  Object object = query::LoadImageByReference(call.arguments);
  if (!object) return;
  call.answer_text = std::to_string(codec::GetNumberOfFrames(*object));
}

// The target decides the form: "cgi" gives a web header and a "<pre>" page, "pre" the same without
// the header, and an empty one the bare dump. These go to a temporary file that becomes the
// answer. Another target is taken as a file name, gets the bare dump and sets no answer.
void DumpHeaderCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  Object object = query::LoadImageByReference(fields[0]);
  if (!object) return;
  const std::string target = FieldAt(fields, 1).value_or("");
  std::string text;
  if (target == "cgi") text = "Content-type: text/html\n\n<pre>";
  if (target == "pre") text = "<pre>";
  std::string dump;
  (void)DumpDICOMObject(*object, &dump);
  // Inside "<pre>" the dump is page text: values of the object never become markup.
  text += target == "cgi" || target == "pre" ? EscapeHtml(dump) : dump;
  if (target.empty() || target == "cgi" || target == "pre") {
    const std::string file = NewTempFile(".txt");
    // The path is handed over only when the write succeeded.
    if (WriteHeader(file, text)) call.answer_file = file;
  } else {
    (void)WriteHeader(target, text);
  }
}

void TestCompressCommand(CommandCall& call) {
  TestCompress(call.arguments, kTestCodes, &call.association);
}

// Known UIDs are compared whole. A syntax that starts with 'n' is taken as a compression code
// already and returned as it is, so "n4" gives "n4"; everything else, an empty syntax included,
// gives "un".
std::string WadoCompression(std::string_view syntax) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {kJpegBaselineUID, "j3"},          {kJpegExtendedUID, "j4"},
      {kJpegSpectralSelectionUID, "j5"}, {kJpegFullProgressionUID, "j1"},
      {kJpegLosslessUID, "j2"},          {kJpegLosslessFirstOrderUID, "j1"},
      {kJpegLsLosslessUID, "js"},        {kJpegLsNearLosslessUID, "j7"},
      {kJpeg2000LosslessUID, "jk"},      {kJpeg2000UID, "jl"}};
  for (const auto& [uid, code] : kCodes)
    if (syntax == uid) return std::string(code);
  if (!syntax.empty() && syntax[0] == 'n') return std::string(syntax);
  return "un";
}

bool IsUidTriple(std::string_view reference) {
  const auto parts = Backslashed(reference);
  return parts.size() == 3 && IsUid(parts[0]) && IsUid(parts[1]) && IsUid(parts[2]);
}

// Works in two passes through a second object. Pushing a kept element straight back would mean the
// first loop never finds the object empty.
void RemoveSequences(DICOMDataObject& object) {
  DICOMDataObject kept;
  while (std::unique_ptr<VR> vr = object.Pop()) {
    // A sequence is freed here, as `vr` owns it and goes out of scope.
    if (vr->SQObjectArray) continue;
    (void)kept.Push(std::move(vr));
  }
  while (std::unique_ptr<VR> vr = kept.Pop()) (void)object.Push(std::move(vr));
}

// Steps run in a fixed order: a mosaic is answered first from the UIDs alone, then one object is
// loaded, cropped, anonymized and written in the form that `type` asks for. Cropping and
// anonymizing change the loaded object in place, so every output after them shows their result.
void WadoRequestCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 10);
  const auto field = [&](std::size_t i) { return FieldAt(fields, i).value_or(""); };
  const std::string reference = field(0);
  const LevelWindowFrame values = ReadLevels(field(1));
  const auto dims = CutFields(field(2), '/');
  // Reading dims[0] relies on CutFields giving at least one part, even for an empty field.
  const int rows = LeadingNumber(dims[0]), columns = dims.size() > 1 ? LeadingNumber(dims[1]) : 0;
  // The renderers take one size, so the larger side is used: "400/512" gives 512. When both sides
  // are 0 the size becomes 1600.
  int size = std::max(rows, columns);
  if (size == 0) size = 1600;
  const std::string region = field(3), type = field(4), syntax = field(5), anonymize = field(6),
                    bridge = field(8);
  const std::optional<std::string> output = FieldAt(fields, 9);
  const bool named = output && !output->empty();
  // Gives the path to write to. Only a temporary file is recorded as the answer; a name from the
  // request is returned without touching answer_file.
  const auto output_file = [&](const char* extension) {
    if (named) return *output;
    call.answer_file = NewTempFile(extension);
    return call.answer_file;
  };
  // With a named output, drops whatever answer_file held, so the call does not point at a file
  // this request did not make.
  const auto done = [&] {
    if (named) call.answer_file.clear();
  };

  // A series mosaic: every image of the series, so many a row.
  if ((type == "image/bmp" || type == "image/jpeg") && values.frame < 0) {
    // Two UIDs, study and series, are enough here; a third part is neither checked nor used. That
    // is why this branch comes before the test for three.
    const auto uids = Backslashed(reference);
    if (uids.size() < 2 || !IsUid(uids[0]) || !IsUid(uids[1])) return;
    const bool jpeg = type == "image/jpeg";
    const std::string file = output_file(jpeg ? ".jpg" : ".bmp");
    const bool append =
        WriteHeader(file, jpeg ? "Content-type: image/jpeg\nAccess-Control-Allow-Origin:*\n\n"
                               : "Content-type: image/bmp\nAccess-Control-Allow-Origin: *\n\n");
    // The frame value carries the count negated: "40/400/-4" asks for 4 images a row.
    codec::WriteSeriesMosaic(uids[0], uids[1], file, append, values.level, values.window, jpeg,
                             -values.frame);
    done();
    return;
  }

  // Only the form of three UIDs is looked up, here or at the bridge.
  if (!IsUidTriple(reference)) {
    ConsoleSink.Printf("*** wadorequest: object is not STUDY\\SERIES\\SOP of UIDs\n");
    return;
  }
  Object object;
  if (!bridge.empty()) {
    object = LocateFileForBridge(reference, bridge);  // which says what it asks for
  } else {
    object = query::LoadImageByReference(reference);
  }
  if (!object) return;
  // Decides below whether a BMP is drawn and whether a GIF takes the fixed frame value.
  const int frames = codec::GetNumberOfFrames(*object);

  if (!region.empty()) {
    float left = 0, right = 0, top = 0, bottom = 0;
    // The region holds fractions of the image in the order left, right, top, bottom. With 512
    // columns and 400 rows, "0.25/0.75/0/0.5" cuts columns 128 to 384 and rows 0 to 200. With
    // fewer than four numbers the image stays whole.
    if (std::sscanf(region.c_str(), "%f/%f/%f/%f", &left, &right, &top, &bottom) == 4) {
      const float cols = object->GetUINT16(tag::Columns);
      const float rows_count = object->GetUINT16(tag::Rows);
      int changed = 0;
      // The crop runs only when decompression reports success; otherwise the object goes on
      // uncropped.
      if (codec::DecompressImage(object, changed))
        (void)codec::CropAndToMono(*object, false, true, static_cast<int>(std::lround(cols * left)),
                                   static_cast<int>(std::lround(cols * right)),
                                   static_cast<int>(std::lround(rows_count * top)),
                                   static_cast<int>(std::lround(rows_count * bottom)));
    }
  }

  // "yes" runs the fixed script, another value runs the Lua script with that value as its
  // argument, and an empty field leaves the object unchanged.
  if (anonymize == "yes") {
    (void)convert::ExecuteConverter(nullptr, object.get(), convert::kCallerText, nullptr, nullptr,
                                    nullptr, nullptr, &call.association, nullptr,
                                    "call anonymize_script.cq");
  } else if (!anonymize.empty()) {
    // The request's value reaches the script as its argument, never as script text.
    lua::SetLuaGlobal(call.association, "command_line", anonymize);
    // Both globals have to be set before the converter call, since the script runs within it.
    lua::SetLuaGlobal(call.association, "version", lua::VersionText());
    (void)convert::ExecuteConverter(nullptr, object.get(), convert::kCallerText, nullptr, nullptr,
                                    nullptr, nullptr, &call.association, nullptr,
                                    "lua/anonymize_script.lua");
  }

  if (type == "image/gif" || (type == "image/bmp" && frames < 2)) {
    const bool gif = type == "image/gif";
    const std::string file = output_file(gif ? ".gif" : ".bmp");
    const bool append =
        WriteHeader(file, gif ? "Content-type: image/gif\nAccess-Control-Allow-Origin: *\n\n"
                              : "Content-type: image/bmp\nAccess-Control-Allow-Origin: *\n\n");
    // A GIF of several frames uses this fixed value in place of the requested frame; a BMP or a
    // single-frame GIF keeps the requested one.
    const int frame = gif && frames >= 2 ? 10005 : values.frame;
    (void)Render(gif ? Picture::kGif : Picture::kBmp, object, file, size, append, values.level,
                 values.window, frame);
  } else if (type == "image/jpeg" || type == "image/png" || type == "image/jp2") {
    // PNG and JPEG 2000 requests are answered with a JPEG too, and extension and header say so.
    const std::string file = output_file(".jpg");
    const bool append =
        WriteHeader(file, "Content-type: image/jpeg\nAccess-Control-Allow-Origin:*\n\n");
    (void)Render(Picture::kJpeg, object, file, size, append, values.level, values.window,
                 values.frame);
  } else if (type == "application/dicom") {
    const std::string code = WadoCompression(syntax);
    // "n0" leaves the encoding as loaded, yet it starts with 'n', so the sequences are still
    // removed below.
    if (syntax != "n0") (void)Recode(call, object, code);
    if (!syntax.empty() && syntax[0] == 'n') RemoveSequences(*object);
    const std::string file = output_file(".dcm");
    (void)Save(file, object);
    // Overwrites the start of the command in place: the marker's 17 characters replace the first
    // 17, which covers "wadorequest:" and the 5 characters after it. The std::min handles a
    // shorter command, which grows to the marker's length.
    static constexpr std::string_view kMarker = "convert_to_dicom:";
    call.command.replace(0, std::min(call.command.size(), kMarker.size()), kMarker);
  } else if (type == "video/mpeg" && frames >= 2) {
    (void)WriteHeader(output_file(".mpg"),
                      "Content-type: video/mpeg\nAccess-Control-Allow-Origin:*\n\n");
  } else if (type == "text/plain" || type == "text/html") {
    const bool plain = type == "text/plain";
    std::string text = plain ? "Content-type: text/plain\nAccess-Control-Allow-Origin: *\n\n"
                             : "Content-type: text/html\nAccess-Control-Allow-Origin:*\n\n";
    std::string dump;
    (void)DumpDICOMObject(*object, &dump);
    // As a web page the dump is text: the object's values (a peer's) never become markup.
    text += plain ? dump + ' ' : "<pre>" + EscapeHtml(dump) + "</pre>";
    (void)WriteHeader(output_file(plain ? ".txt" : ".html"), text);
    // Only plain text marks the command, by overwriting its first 10 characters; an HTML answer
    // leaves it as it came.
    if (plain) {
      static constexpr std::string_view kMarker = "text/plain";
      call.command.replace(0, std::min(call.command.size(), kMarker.size()), kMarker);
    }
  }
  done();
}

}  // namespace tarvo::web
