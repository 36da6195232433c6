// Named tags: tag::PatientID in place of 0x0010, 0x0020.
//
// The table holds the tags that the system uses by name; the data dictionary holds
// the rest. Add a line where a tag is needed, in group order.
#ifndef TARVO_DICOMLIB_DATA_TAGS_H_
#define TARVO_DICOMLIB_DATA_TAGS_H_

#include <compare>
#include <cstdint>

namespace tarvo {

// Pairs a group and an element number into a value that compares, orders and packs into one 32-bit
// key, then turns a single macro table into a named constant of that type for each row. The table
// is plain data until a macro is passed to it; the lines at the end of the header pass one that
// defines constants in namespace tag. The type has no constructors, so a parser can build it from
// two numbers just read, as Tag{group, element}, and compare the result with a constant such as
// tag::PixelData. Everything here is constexpr and holds no changing state.
struct Tag {
  // Declaration order matters: Tag{g, e} fills the members by position, so swapping these two
  // fields would silently exchange the numbers of every constant and of each tag a parser builds.
  // The zero defaults make Tag{} equal to (0000,0000), which is also CommandGroupLength, so a
  // default tag can't stand for "no tag". It is the lowest value in the ordering, which makes it a
  // suitable start for an ascending-order check: no tag sorts before it.
  uint16_t group = 0;
  uint16_t element = 0;
  // The cast must come before the shift. A uint16_t would otherwise be promoted to a signed int,
  // and a group such as 0xFFFE moved up 16 bits doesn't fit in a 32-bit one. The element fills the
  // low half without touching the group, so different tags never share a key: (7FE0,0010) gives
  // 0x7FE00010 and (FFFE,E0DD) gives 0xFFFEE0DD.
  constexpr uint32_t key() const { return static_cast<uint32_t>(group) << 16 | element; }
  // Has to be declared in its own right: a hand-written operator<=> supplies <, >, <= and >= but
  // not ==, and without this line tag == tag::Item would not compile. It compares both members,
  // which agrees with the ordering below because equal keys mean equal pairs.
  constexpr bool operator==(const Tag&) const = default;
  // Group first, then element: the order of the key.
  constexpr std::strong_ordering operator<=>(const Tag& other) const {
    // The comparison is unsigned, so high groups sort last: 0x7FE0, then 0x9999, then 0xFFFE. The
    // element decides only within one group. For example (0008,103E) comes before (0010,0010),
    // since 0x0008103E is less than 0x00100010, although its element is the larger.
    return key() <=> other.key();
  }
};

// X is the name of a macro taking (name, group, element), applied once per row. Each line but the
// last must end in a backslash, and notes inside must be block comments: lines are joined before
// comments are removed, so a // would swallow all the rows after it. A repeated name fails to
// compile as a redefinition, while a repeated number under a new name compiles and gives two equal
// tags. Code that walks the rows can't count on ascending keys, as Initiator (0000,0200) stands
// before MessageID (0000,0110). The macro stays defined after this header, so an includer can
// expand it with an X of its own.
#define TARVO_TAGS(X)                                       \
  /* command group */                                       \
  X(CommandGroupLength, 0x0000, 0x0000)                     \
  X(AffectedSOPClassUID, 0x0000, 0x0002)                    \
  X(RequestedSOPClassUID, 0x0000, 0x0003)                   \
  X(CommandField, 0x0000, 0x0100)                           \
  /* retired title elements, still answered */              \
  X(Initiator, 0x0000, 0x0200)                              \
  X(Receiver, 0x0000, 0x0300)                               \
  X(MessageID, 0x0000, 0x0110)                              \
  X(MessageIDBeingRespondedTo, 0x0000, 0x0120)              \
  X(MoveDestination, 0x0000, 0x0600)                        \
  X(Priority, 0x0000, 0x0700)                               \
  X(CommandDataSetType, 0x0000, 0x0800)                     \
  X(Status, 0x0000, 0x0900)                                 \
  X(OffendingElement, 0x0000, 0x0901)                       \
  X(ErrorComment, 0x0000, 0x0902)                           \
  X(ErrorID, 0x0000, 0x0903)                                \
  X(AffectedSOPInstanceUID, 0x0000, 0x1000)                 \
  X(RequestedSOPInstanceUID, 0x0000, 0x1001)                \
  X(EventTypeID, 0x0000, 0x1002)                            \
  X(AttributeIdentifierList, 0x0000, 0x1005)                \
  X(ActionTypeID, 0x0000, 0x1008)                           \
  X(NumberOfRemainingSuboperations, 0x0000, 0x1020)         \
  X(NumberOfCompletedSuboperations, 0x0000, 0x1021)         \
  X(NumberOfFailedSuboperations, 0x0000, 0x1022)            \
  X(NumberOfWarningSuboperations, 0x0000, 0x1023)           \
  X(MoveOriginatorApplicationEntityTitle, 0x0000, 0x1030)   \
  X(MoveOriginatorMessageID, 0x0000, 0x1031)                \
  /* file meta group */                                     \
  X(FileMetaInformationGroupLength, 0x0002, 0x0000)         \
  X(FileMetaInformationVersion, 0x0002, 0x0001)             \
  X(MediaStorageSOPClassUID, 0x0002, 0x0002)                \
  X(MediaStorageSOPInstanceUID, 0x0002, 0x0003)             \
  X(TransferSyntaxUID, 0x0002, 0x0010)                      \
  X(ImplementationClassUID, 0x0002, 0x0012)                 \
  X(ImplementationVersionName, 0x0002, 0x0013)              \
  X(SourceApplicationEntityTitle, 0x0002, 0x0016)           \
  X(PrivateInformationCreatorUID, 0x0002, 0x0100)           \
  X(PrivateInformation, 0x0002, 0x0102)                     \
  /* identification */                                      \
  X(SpecificCharacterSet, 0x0008, 0x0005)                   \
  X(ImageType, 0x0008, 0x0008)                              \
  X(InstanceCreationDate, 0x0008, 0x0012)                   \
  X(InstanceCreationTime, 0x0008, 0x0013)                   \
  X(SOPClassUID, 0x0008, 0x0016)                            \
  X(SOPInstanceUID, 0x0008, 0x0018)                         \
  X(StudyDate, 0x0008, 0x0020)                              \
  X(SeriesDate, 0x0008, 0x0021)                             \
  X(AcquisitionDate, 0x0008, 0x0022)                        \
  X(ContentDate, 0x0008, 0x0023)                            \
  X(StudyTime, 0x0008, 0x0030)                              \
  X(SeriesTime, 0x0008, 0x0031)                             \
  X(AcquisitionTime, 0x0008, 0x0032)                        \
  X(ContentTime, 0x0008, 0x0033)                            \
  X(AccessionNumber, 0x0008, 0x0050)                        \
  X(QueryRetrieveLevel, 0x0008, 0x0052)                     \
  X(RetrieveAETitle, 0x0008, 0x0054)                        \
  X(InstanceAvailability, 0x0008, 0x0056)                   \
  X(Modality, 0x0008, 0x0060)                               \
  X(ModalitiesInStudy, 0x0008, 0x0061)                      \
  X(ConversionType, 0x0008, 0x0064)                         \
  X(Manufacturer, 0x0008, 0x0070)                           \
  X(InstitutionName, 0x0008, 0x0080)                        \
  X(ReferringPhysicianName, 0x0008, 0x0090)                 \
  X(StationName, 0x0008, 0x1010)                            \
  X(StudyDescription, 0x0008, 0x1030)                       \
  X(SeriesDescription, 0x0008, 0x103E)                      \
  X(PerformingPhysicianName, 0x0008, 0x1050)                \
  X(ManufacturerModelName, 0x0008, 0x1090)                  \
  X(ReferencedStudySequence, 0x0008, 0x1110)                \
  X(ReferencedSeriesSequence, 0x0008, 0x1115)               \
  X(ReferencedImageSequence, 0x0008, 0x1140)                \
  X(ReferencedSOPClassUID, 0x0008, 0x1150)                  \
  X(ReferencedSOPInstanceUID, 0x0008, 0x1155)               \
  X(FailureReason, 0x0008, 0x1197)                          \
  X(FailedSOPSequence, 0x0008, 0x1198)                      \
  X(ReferencedSOPSequence, 0x0008, 0x1199)                  \
  X(DerivationDescription, 0x0008, 0x2111)                  \
  /* patient */                                             \
  X(PatientName, 0x0010, 0x0010)                            \
  X(PatientID, 0x0010, 0x0020)                              \
  X(IssuerOfPatientID, 0x0010, 0x0021)                      \
  X(PatientBirthDate, 0x0010, 0x0030)                       \
  X(PatientBirthTime, 0x0010, 0x0032)                       \
  X(PatientSex, 0x0010, 0x0040)                             \
  X(OtherPatientIDs, 0x0010, 0x1000)                        \
  X(OtherPatientNames, 0x0010, 0x1001)                      \
  X(PatientAge, 0x0010, 0x1010)                             \
  X(PatientSize, 0x0010, 0x1020)                            \
  X(PatientWeight, 0x0010, 0x1030)                          \
  X(PatientComments, 0x0010, 0x4000)                        \
  /* acquisition */                                         \
  X(BodyPartExamined, 0x0018, 0x0015)                       \
  X(SliceThickness, 0x0018, 0x0050)                         \
  X(ProtocolName, 0x0018, 0x1030)                           \
  /* study, series, image */                                \
  X(StudyInstanceUID, 0x0020, 0x000D)                       \
  X(SeriesInstanceUID, 0x0020, 0x000E)                      \
  X(StudyID, 0x0020, 0x0010)                                \
  X(SeriesNumber, 0x0020, 0x0011)                           \
  X(AcquisitionNumber, 0x0020, 0x0012)                      \
  X(InstanceNumber, 0x0020, 0x0013)                         \
  X(ImagePositionPatient, 0x0020, 0x0032)                   \
  X(ImageOrientationPatient, 0x0020, 0x0037)                \
  X(FrameOfReferenceUID, 0x0020, 0x0052)                    \
  X(SliceLocation, 0x0020, 0x1041)                          \
  X(NumberOfStudyRelatedSeries, 0x0020, 0x1206)             \
  X(NumberOfStudyRelatedInstances, 0x0020, 0x1208)          \
  X(NumberOfSeriesRelatedInstances, 0x0020, 0x1209)         \
  X(ImageComments, 0x0020, 0x4000)                          \
  /* image pixel */                                         \
  X(SamplesPerPixel, 0x0028, 0x0002)                        \
  X(PhotometricInterpretation, 0x0028, 0x0004)              \
  X(PlanarConfiguration, 0x0028, 0x0006)                    \
  X(NumberOfFrames, 0x0028, 0x0008)                         \
  X(Rows, 0x0028, 0x0010)                                   \
  X(Columns, 0x0028, 0x0011)                                \
  X(PixelSpacing, 0x0028, 0x0030)                           \
  X(PixelAspectRatio, 0x0028, 0x0034)                       \
  X(BitsAllocated, 0x0028, 0x0100)                          \
  X(BitsStored, 0x0028, 0x0101)                             \
  X(HighBit, 0x0028, 0x0102)                                \
  X(PixelRepresentation, 0x0028, 0x0103)                    \
  X(WindowCenter, 0x0028, 0x1050)                           \
  X(WindowWidth, 0x0028, 0x1051)                            \
  X(RescaleIntercept, 0x0028, 0x1052)                       \
  X(RescaleSlope, 0x0028, 0x1053)                           \
  X(GrayLookupTableDescriptor, 0x0028, 0x1100)              \
  X(RedPaletteColorLookupTableDescriptor, 0x0028, 0x1101)   \
  X(GreenPaletteColorLookupTableDescriptor, 0x0028, 0x1102) \
  X(BluePaletteColorLookupTableDescriptor, 0x0028, 0x1103)  \
  X(RedPaletteColorLookupTableData, 0x0028, 0x1201)         \
  X(GreenPaletteColorLookupTableData, 0x0028, 0x1202)       \
  X(BluePaletteColorLookupTableData, 0x0028, 0x1203)        \
  X(LossyImageCompression, 0x0028, 0x2110)                  \
  /* worklist */                                            \
  X(RequestedProcedureDescription, 0x0032, 0x1060)          \
  X(ScheduledStationAETitle, 0x0040, 0x0001)                \
  X(ScheduledProcedureStepStartDate, 0x0040, 0x0002)        \
  X(ScheduledProcedureStepStartTime, 0x0040, 0x0003)        \
  X(ScheduledPerformingPhysicianName, 0x0040, 0x0006)       \
  X(ScheduledProcedureStepDescription, 0x0040, 0x0007)      \
  X(ScheduledProcedureStepID, 0x0040, 0x0009)               \
  X(ScheduledProcedureStepSequence, 0x0040, 0x0100)         \
  X(RequestedProcedureID, 0x0040, 0x1001)                   \
  /* nuclear medicine */                                    \
  X(ImageID, 0x0054, 0x0400)                                \
  /* pixel data and items */                                \
  X(FloatPixelData, 0x7FE0, 0x0008)                         \
  X(DoubleFloatPixelData, 0x7FE0, 0x0009)                   \
  X(PixelData, 0x7FE0, 0x0010)                              \
  X(PixelDataPrivate, 0x7FDF, 0x0010)                       \
  X(Item, 0xFFFE, 0xE000)                                   \
  X(ItemDelimitationItem, 0xFFFE, 0xE00D)                   \
  X(SequenceDelimitationItem, 0xFFFE, 0xE0DD)               \
  /* the server's own elements */                           \
  X(DownsizeLimit, 0x9999, 0x0200)                          \
  X(DownsizeFrame, 0x9999, 0x0201)                          \
  X(ServerLogText, 0x9999, 0x0300)                          \
  X(ServerCommand, 0x9999, 0x0400)                          \
  X(ServerCommandAnswer, 0x9999, 0x0401)                    \
  X(ServerCommandUpload, 0x9999, 0x0402)                    \
  X(VirtualServerMask, 0x9999, 0x0802)

namespace tag {
// The row X(PixelData, 0x7FE0, 0x0010) becomes inline constexpr Tag PixelData{0x7FE0, 0x0010};
// with the semicolon coming from here, as the rows have none. inline lets many source files
// include the header and share one definition. The braces refuse narrowing, so a number above
// 0xFFFF is a compile error, not a truncated tag. The enclosing namespace keeps plain words such
// as Item, Status and Rows out of tarvo itself. A local variable called tag doesn't hide it,
// because a name before :: is looked up only among namespaces and types.
#define TARVO_TAG(name, g, e) inline constexpr Tag name{g, e};
// TARVO_TAG is passed without arguments, so it stays a bare name until the table's rows have been
// rewritten as TARVO_TAG(...) and are scanned again. It must therefore still be defined at this
// point, and the #undef has to follow. The whole table expands on this one line, so a compiler
// message about a bad row may point here as well as at the table.
TARVO_TAGS(TARVO_TAG)
#undef TARVO_TAG
}  // namespace tag

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_TAGS_H_
