// The IJG build of libjpeg for 12-bit samples (lossless and lossy).
#include <csetjmp>
#include <cstdio>
#include <string>

#include "codec/jpeg/backend.h"

extern "C" {
#include <gdcmjpeg/12/jerror.h>
#include <gdcmjpeg/12/jpeglib.h>
}

#define TARVO_JPEG_NAMESPACE ijg12
#define TARVO_JPEG_HAS_LOSSLESS 1
#define TARVO_JPEG_LIBRARY "libgdcmjpeg12.so.3.0"
#define TARVO_JPEG_EXTRA_ENTRIES(X)
#include "codec/jpeg/libjpeg_body.inc"

namespace tarvo::codec::jpeg::detail {

const Backend kIjg12{"ijg12", 12, true, ijg12::EncodeFrame, ijg12::DecodeFrame};

}  // namespace tarvo::codec::jpeg::detail
