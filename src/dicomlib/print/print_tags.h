// Tags and SOP class UIDs of print management.
#pragma once

#include <string_view>

#include "dicomlib/data/tags.h"

namespace tarvo {

namespace printuid {
inline constexpr std::string_view kBasicFilmSession = "1.2.840.10008.5.1.1.1";
inline constexpr std::string_view kBasicFilmBox = "1.2.840.10008.5.1.1.2";
inline constexpr std::string_view kBasicGrayscaleImageBox = "1.2.840.10008.5.1.1.4";
inline constexpr std::string_view kBasicColorImageBox = "1.2.840.10008.5.1.1.4.1";
inline constexpr std::string_view kBasicGrayscalePrintManagementMeta = "1.2.840.10008.5.1.1.9";
inline constexpr std::string_view kPrintJob = "1.2.840.10008.5.1.1.14";
inline constexpr std::string_view kBasicAnnotationBox = "1.2.840.10008.5.1.1.15";
inline constexpr std::string_view kPrinter = "1.2.840.10008.5.1.1.16";
// The well-known instance of the Printer class.
inline constexpr std::string_view kPrinterInstance = "1.2.840.10008.5.1.1.17";
inline constexpr std::string_view kBasicColorPrintManagementMeta = "1.2.840.10008.5.1.1.18";
inline constexpr std::string_view kImageOverlayBox = "1.2.840.10008.5.1.1.24";
}  // namespace printuid

namespace printtag {
inline constexpr Tag NumberOfCopies{0x2000, 0x0010};
inline constexpr Tag PrintPriority{0x2000, 0x0020};
inline constexpr Tag MediumType{0x2000, 0x0030};
inline constexpr Tag FilmDestination{0x2000, 0x0040};
inline constexpr Tag FilmSessionLabel{0x2000, 0x0050};
inline constexpr Tag ReferencedFilmBoxSequence{0x2000, 0x0500};
inline constexpr Tag ImageDisplayFormat{0x2010, 0x0010};
inline constexpr Tag FilmOrientation{0x2010, 0x0040};
inline constexpr Tag FilmSizeID{0x2010, 0x0050};
inline constexpr Tag MagnificationType{0x2010, 0x0060};
inline constexpr Tag BorderDensity{0x2010, 0x0100};
inline constexpr Tag EmptyImageDensity{0x2010, 0x0110};
inline constexpr Tag ReferencedFilmSessionSequence{0x2010, 0x0500};
inline constexpr Tag ReferencedImageBoxSequence{0x2010, 0x0510};
inline constexpr Tag ReferencedBasicAnnotationBoxSequence{0x2010, 0x0520};
inline constexpr Tag ImagePosition{0x2020, 0x0010};
inline constexpr Tag BasicGrayscaleImageSequence{0x2020, 0x0110};
inline constexpr Tag BasicColorImageSequence{0x2020, 0x0111};
inline constexpr Tag ReferencedImageOverlayBoxSequence{0x2020, 0x0130};
inline constexpr Tag ReferencedVOILUTBoxSequence{0x2020, 0x0140};
inline constexpr Tag OverlayReferencedImageBoxSequence{0x2040, 0x0500};
inline constexpr Tag ReferencedPrintJobSequence{0x2100, 0x0500};
inline constexpr Tag PrinterStatus{0x2110, 0x0010};
inline constexpr Tag PrinterStatusInfo{0x2110, 0x0020};
inline constexpr Tag PrinterName{0x2110, 0x0030};
inline constexpr Tag ReferencedImageSequence{0x0008, 0x1140};
}  // namespace printtag

}  // namespace tarvo
