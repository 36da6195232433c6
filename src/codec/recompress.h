// Conversion of an object to a compression mode code: the one way every part of the server
// (incoming objects, archival, converters, forwarding, imports, scripts, server commands, the
// command line and the C-MOVE/C-GET sender) changes the form of pixel data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"

namespace tarvo {
class ExtendedPDU_Service;
class PDU_Service;
}  // namespace tarvo

namespace tarvo::codec {

// Leaves the object in the form `mode` asks for: unchanged ("", "as..", "is", "v.."),
// uncompressed ("u.."), JPEG, JPEG-LS or JPEG 2000 ("j.."), the private compression ("n.."),
// downsized ("k..") or changed by a compression converter ("s0".."s9"). 1 when the object is in
// that form (also when nothing had to be done), 0 on failure (the object may then be plain
// already); for "k" modes 2 when it was downsized. With `strip` group 0002 is removed at the
// end. The object may be replaced (external programs). `unused` is accepted for the callers
// that pass a second text. `association` goes to a compression converter and may be null.
[[nodiscard]] int recompress(std::unique_ptr<DICOMDataObject>& object, std::string_view mode,
                             std::string_view unused, bool strip, ExtendedPDU_Service* association);

// True for the modes that run a compression converter ("s0" to "s9", either case). Such a
// mode names code to run: a converter statement takes one only as written, never from a value.
[[nodiscard]] bool RunsConverter(std::string_view mode);

// The same for a file: loaded, converted and written back through a temporary file that then
// replaces it. 1 also for the modes that need no work (the file is not touched); 0 when the
// file cannot be loaded, converted or written.
[[nodiscard]] int recompressFile(const std::string& file, std::string_view mode,
                                 ExtendedPDU_Service* association);

// Brings the pixel data into a form that a context of transfer syntax `syntax` can carry,
// before the object is sent on it: encapsulated pixels decoded for a plain syntax, pixels of
// another form encoded to a compressed one where a mode makes it ("j1" for
// 1.2.840.10008.1.2.4.70 and so on). 1 when the object fits the syntax (or carries no
// encapsulated pixels that could disagree with it), 0 when encapsulated pixels cannot be made
// to fit: such an object must not go out on that context. An empty syntax asks for nothing.
[[nodiscard]] int FitToTransferSyntax(std::unique_ptr<DICOMDataObject>& object,
                                      std::string_view syntax);

// The accepted context of `sop_class` on `pdu` that the object can travel on as its pixel
// data stands (its transfer syntax, or any plain syntax for plain pixels); when none has the
// syntax of encapsulated pixels, the pixels are decoded (when `may_decode`) and a plain
// context is looked for. The context ID, or 0 when no accepted context can carry the object.
[[nodiscard]] std::uint8_t FitToAcceptedContext(std::unique_ptr<DICOMDataObject>& object,
                                                PDU_Service& pdu, const UID& sop_class,
                                                bool may_decode);

// Writes a plain copy of a DICOM file or of an AVS image file (private stream payload).
[[nodiscard]] int DecompressFile(const std::string& input, const std::string& output);

// Removes every element of group 0002, keeping all others in their order.
void StripGroup2(DICOMObject& object);

// Where a mode comes from, in one place: the request of each kind of caller.
struct CompressionTarget {
  std::string mode;
  bool strip = false;
};
// An incoming object: the text after the first "~" of the called AE title, else the
// IncomingCompression setting; modes beginning "n" strip group 0002.
[[nodiscard]] CompressionTarget TargetForCalledAE(std::string_view called_ae,
                                                  std::string_view incoming_setting);
// A destination: its compression code in the AE title map ("un" when it has none).
[[nodiscard]] CompressionTarget TargetForDestination(std::string_view code, bool strip);
// The command-line utilities "-jc#FILE" and "-nc#FILE": the family letter and the digit make
// the mode ("j#", "n#"); a letter "n" strips.
[[nodiscard]] CompressionTarget TargetForUtility(char family, char digit);

[[nodiscard]] inline int Recompress(std::unique_ptr<DICOMDataObject>& object,
                                    const CompressionTarget& target,
                                    ExtendedPDU_Service* association) {
  return recompress(object, target.mode, "", target.strip, association);
}

// The call upward to the converter subsystem for "s0".."s9" (converters 1400 to 1409). The
// server's wiring installs the real one; until then nothing is configured and the modes only
// report that.
class CompressionConverters {
 public:
  virtual ~CompressionConverters() = default;
  // Runs converter `number` on the object; the result is the converter status (unused here).
  virtual int Execute(int number, std::unique_ptr<DICOMDataObject>& object,
                      ExtendedPDU_Service* association) = 0;
};
void SetCompressionConverters(std::shared_ptr<CompressionConverters> converters);

}  // namespace tarvo::codec
