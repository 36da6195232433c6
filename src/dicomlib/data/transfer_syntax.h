// The transfer syntaxes the codec knows and the three element layouts they map to.
//
// Every compressed syntax travels in explicit VR little endian with encapsulated pixel
// data. The table's order is the order of preference among accepted presentation
// contexts. It is constant and shared by every thread.
#ifndef TARVO_DICOMLIB_DATA_TRANSFER_SYNTAX_H_
#define TARVO_DICOMLIB_DATA_TRANSFER_SYNTAX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo {

// Layout and byte order codes.
inline constexpr std::uint32_t kImplicitLittleEndianCode = 100;
inline constexpr std::uint32_t kExplicitLittleEndianCode = 101;
inline constexpr std::uint32_t kExplicitBigEndianCode = 102;

// The UIDs that the program names: the three plain layouts and the compressed syntaxes that it
// writes or chooses between.
inline constexpr const char* kImplicitLittleEndianUID = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLittleEndianUID = "1.2.840.10008.1.2.1";
inline constexpr const char* kExplicitBigEndianUID = "1.2.840.10008.1.2.2";
inline constexpr const char* kRleLosslessUID = "1.2.840.10008.1.2.5";
inline constexpr const char* kJpegBaselineUID = "1.2.840.10008.1.2.4.50";
inline constexpr const char* kJpegExtendedUID = "1.2.840.10008.1.2.4.51";
inline constexpr const char* kJpegSpectralSelectionUID = "1.2.840.10008.1.2.4.53";
inline constexpr const char* kJpegFullProgressionUID = "1.2.840.10008.1.2.4.55";
inline constexpr const char* kJpegLosslessUID = "1.2.840.10008.1.2.4.57";
inline constexpr const char* kJpegLosslessFirstOrderUID = "1.2.840.10008.1.2.4.70";
inline constexpr const char* kJpegLsLosslessUID = "1.2.840.10008.1.2.4.80";
inline constexpr const char* kJpegLsNearLosslessUID = "1.2.840.10008.1.2.4.81";
inline constexpr const char* kJpeg2000LosslessUID = "1.2.840.10008.1.2.4.90";
inline constexpr const char* kJpeg2000UID = "1.2.840.10008.1.2.4.91";
// The stem of the JPEG family's UIDs, which end in the process number.
inline constexpr std::string_view kJpegFamilyPrefix = "1.2.840.10008.1.2.4.";

struct TransferSyntaxEntry {
  const char* UID;  // NUL-terminated; null in the closing entry
  std::uint32_t Code;
};

// 26 entries, then {nullptr, 0}.
extern const TransferSyntaxEntry TransferSyntaxTable[27];

// The entry whose UID equals `uid` exactly, or null.
const TransferSyntaxEntry* FindTransferSyntax(std::string_view uid);

// The byte order (1 little, 2 big endian) of a layout code.
inline constexpr std::int32_t ByteOrderOfCode(std::uint32_t code) {
  return code == kExplicitBigEndianCode ? 2 : 1;
}

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_TRANSFER_SYNTAX_H_
