// The pixel codecs applied to whole objects. Each replaces the pixel data of the object and
// rewrites the attributes the new form needs, or fails with its messages logged and the object
// exactly as it was. Calls on different objects may run on many threads at once.
#pragma once

#include <memory>

#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"

namespace tarvo::codec {

// JPEG: one fragment per frame; the transfer syntax follows the letter and the bits stored.
[[nodiscard]] int CompressJPEGL(DICOMDataObject& object, char letter, int quality);
// Encapsulated JPEG to plain pixels (kExplicitLittleEndianUID).
[[nodiscard]] int DecompressJPEGL(DICOMDataObject& object);

// JPEG-LS; quality 100 lossless (".4.80"), below near-lossless (".4.81").
[[nodiscard]] int CompressJPEGLS(DICOMDataObject& object, int quality);
[[nodiscard]] int DecompressJPEGLS(DICOMDataObject& object);

// JPEG 2000; quality 100 lossless (".4.90"), below lossy (".4.91").
[[nodiscard]] int OpenJP2Compress(DICOMDataObject& object, int quality);
[[nodiscard]] int OpenJP2Decompress(DICOMDataObject& object);

// The private compression in (7FDF,0010). Both return 1 also when there is nothing to do. The
// decoder fails (0, the object as it was) for a damaged stream and for one that holds fewer
// pixels than NumberOfFrames frames of the image's geometry need.
[[nodiscard]] int DecompressVEKImage(DICOMDataObject& object);
[[nodiscard]] int CompressVEKImage(DICOMDataObject& object, int mode);

// Checks that the object may be compressed and runs the encoder of the letter: "k"/"l" JPEG 2000,
// "s"/"7" JPEG-LS, else JPEG, built in or through the external program (which replaces the
// object). `change` becomes -1 on entry and the letter on success.
[[nodiscard]] int CompressJPEGImage(std::unique_ptr<DICOMDataObject>& object, char letter,
                                    int& change, int quality);

// The use-built-in flag ("UseBuiltInJPEG", read once); stores "DecompressNon16BitsJpeg" through
// the pointer when given.
int GetDecompressorSettings(int* decompress_non16 = nullptr);

}  // namespace tarvo::codec
