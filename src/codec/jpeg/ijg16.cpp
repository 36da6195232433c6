// The IJG build of libjpeg for 16-bit samples (lossless and lossy).
#include <csetjmp>
#include <cstdio>
#include <string>

#include "codec/jpeg/backend.h"

extern "C" {
#include <gdcmjpeg/16/jerror.h>
#include <gdcmjpeg/16/jpeglib.h>
}

#define TARVO_JPEG_NAMESPACE ijg16
#define TARVO_JPEG_HAS_LOSSLESS 1
#define TARVO_JPEG_LIBRARY "libgdcmjpeg16.so.3.0"
#define TARVO_JPEG_EXTRA_ENTRIES(X)
#include "codec/jpeg/libjpeg_body.inc"

namespace tarvo::codec::jpeg::detail {

const Backend kIjg16{"ijg16", 16, true, ijg16::EncodeFrame, ijg16::DecodeFrame};

}  // namespace tarvo::codec::jpeg::detail
