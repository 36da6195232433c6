#include "web/stream_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::web {
namespace {

std::string Dicom() { return std::string(128, '\0') + "DICM" + "rest"; }

// The streaming modes pass on the body of an answer that is what they asked for, under a
// header of the program's own; a header or a body of a peer's choosing goes nowhere.
TEST(StreamAnswer, OnlyTheAskedKindPassesUnderTheProgramsHeader) {
  const std::string dicom = Dicom();
  const std::string zip("PK\x03\x04zipped", 10);
  struct Case {
    StreamKind kind;
    std::string answer;
    std::optional<std::string> response;
  };
  const Case cases[] = {
      {StreamKind::kGif, "Content-type: image/gif\n\nGIF89a..",
       "Content-type: image/gif\n\nGIF89a.."},
      {StreamKind::kBmp, "Content-type: image/bmp\n\nBM..", "Content-type: image/bmp\n\nBM.."},
      {StreamKind::kJpeg, "Content-type: image/jpeg\n\n\xFF\xD8\xFF\xE0",
       "Content-type: image/jpeg\n\n\xFF\xD8\xFF\xE0"},
      {StreamKind::kDicom,
       "Content-type: application/dicom\nContent-Disposition: attachment; filename=\"file.dcm\"\n"
       "Content-length: 136\nAccess-Control-Allow-Origin: * \n\n" +
           dicom + std::string(1, '\0'),
       "Content-type: application/dicom\nContent-Disposition: attachment; filename=\"file.dcm\"\n"
       "Content-length: 136\nAccess-Control-Allow-Origin: *\n\n" +
           dicom},
      {StreamKind::kZip,
       "Content-type: application/zip\nContent-Disposition: attachment; filename=\"x\"\n"
       "Content-length: 10\n\n" +
           zip,
       "Content-type: application/zip\nContent-Disposition: attachment; filename=\"P 1x.zip\"\n"
       "Content-length: 10\nAccess-Control-Allow-Origin: *\n\n" +
           zip},
      {StreamKind::kList, "Content-type: text/plain\n\n<a>\n", "Content-type: text/plain\n\n<a>\n"},
      // a peer's header lines never pass, and nor does a body of another kind
      {StreamKind::kGif, "Content-type: text/html\nSet-Cookie: a=b\n\n<script>x</script>", {}},
      {StreamKind::kGif, "Content-type: image/gif\nSet-Cookie: a=b\n\n<script>x</script>", {}},
      {StreamKind::kList, "Content-type: text/html\n\n<script>x</script>", {}},
      {StreamKind::kDicom, "Content-type: application/dicom\n\n" + dicom, {}},
      {StreamKind::kDicom, "Content-type: application/dicom\nContent-length: 999\n\n" + dicom, {}},
      {StreamKind::kZip, "Content-type: application/zip\nContent-length: 4\n\n<htm", {}},
      {StreamKind::kJpeg, "GIF89a", {}},
      {StreamKind::kJpeg, "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StreamResponse(c.kind, c.answer, "P \"1\r\nx"), c.response) << c.answer;
  // A cookie the peer sets stays out of the program's response whatever the kind.
  EXPECT_EQ(StreamResponse(StreamKind::kGif, "Content-type: image/gif\nSet-Cookie: a=b\n\nGIF89a")
                ->find("Set-Cookie"),
            std::string::npos);
  EXPECT_EQ(ImageKind("jpg"), StreamKind::kJpeg);
  EXPECT_EQ(ImageKind("dicom"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::web
