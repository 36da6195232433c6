// The IJG build of libjpeg for 8-bit samples (lossless and lossy).
#include <csetjmp>
#include <cstdio>
#include <string>

#include "codec/jpeg/backend.h"

extern "C" {
#include <gdcmjpeg/8/jerror.h>
#include <gdcmjpeg/8/jpeglib.h>
}

#define TARVO_JPEG_NAMESPACE ijg8
#define TARVO_JPEG_HAS_LOSSLESS 1
#define TARVO_JPEG_LIBRARY "libgdcmjpeg8.so.3.0"
#define TARVO_JPEG_EXTRA_ENTRIES(X)
#include "codec/jpeg/libjpeg_body.inc"

namespace tarvo::codec::jpeg::detail {

const Backend kIjg8{"ijg8", 8, true, ijg8::EncodeFrame, ijg8::DecodeFrame};

}  // namespace tarvo::codec::jpeg::detail
