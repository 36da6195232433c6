// The server's process-wide counters. Scripts, the status report and server commands read them
// by name through StatisticsTable; the parts that count add to them with plain atomic adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

using Counter = std::atomic<int>;

struct ServerStatistics {
  Counter StartTime{0};  // seconds since 1970, set at start

  // Accumulated times: seconds, except QueryTime in milliseconds.
  Counter TotalTime{0}, QueryTime{0}, LoadTime{0}, ProcessTime{0}, SaveTime{0};
  Counter RecompressTime{0};

  // The configuration reader: reads made and whole seconds spent in them.
  Counter gpps{0}, gppstime{0};

  // Associations and commands. IncomingAssociations counts commands that carry no server
  // command; ThreadCount counts associations whose database opened, OpenThreadCount those open.
  Counter IncomingAssociations{0}, ThreadCount{0}, OpenThreadCount{0};
  Counter EchoRequest{0}, UnknownRequest{0};
  Counter C_Find_PatientRoot{0}, C_Find_StudyRoot{0}, C_Find_PatientStudyOnly{0};
  Counter C_Find_ModalityWorkList{0};
  Counter C_Move_PatientRootVEK{0}, C_Move_PatientRoot{0}, C_Move_StudyRootVEK{0};
  Counter C_Move_StudyRoot{0}, C_Move_PatientStudyOnlyVEK{0}, C_Move_PatientStudyOnly{0};
  Counter C_Get_PatientRoot{0}, C_Get_StudyRoot{0}, C_Get_PatientStudyOnly{0};

  // Images.
  Counter ImagesSent{0}, ImagesReceived{0}, ImagesSaved{0}, ImagesForwarded{0};
  Counter ImagesExported{0}, ImagesCopied{0};

  // Print server.
  Counter CreateBasicFilmSession{0}, DeleteBasicFilmSession{0}, ActionBasicFilmSession{0};
  Counter SetBasicFilmSession{0}, CreateBasicFilmBox{0}, ActionBasicFilmBox{0};
  Counter SetBasicFilmBox{0}, DeleteBasicFilmBox{0};
  Counter SetBasicGrayScaleImageBox{0}, SetBasicColorImageBox{0};

  // Server commands by kind.
  Counter GuiRequest{0}, ImagesToGifFromGui{0}, ImagesToBmpFromGui{0}, ImagesToJpgFromGui{0};
  Counter ImagesToDicomFromGui{0}, ExtractFromGui{0}, QueryFromGui{0}, DeleteImageFromGui{0};
  Counter DeletePatientFromGui{0}, DeleteStudyFromGui{0}, DeleteStudiesFromGui{0};
  Counter DeleteSeriesFromGui{0}, MovePatientFromGui{0}, MoveStudyFromGui{0};
  Counter MoveStudiesFromGui{0}, MoveSeriesFromGui{0}, AddedFileFromGui{0};
  Counter DumpHeaderFromGui{0}, ForwardFromGui{0}, GrabFromGui{0};

  // Database operations and the write cache of the object store.
  Counter DatabaseOpen{0}, DatabaseClose{0}, DatabaseQuery{0}, DatabaseAddRecord{0};
  Counter DatabaseDeleteRecord{0}, DatabaseNextRecord{0}, DatabaseCreateTable{0};
  Counter DatabaseUpdateRecords{0}, SkippedCachedUpdates{0}, UpdateDatabase{0};
  Counter AddedDatabase{0};

  // Pixel data conversions.
  Counter VEKPrivateCompress{0}, VEKPrivateDecompress{0}, DownSizeImage{0};
  Counter DecompressJpeg{0}, CompressJpeg{0}, DecompressJpeg2000{0}, CompressJpeg2000{0};
  Counter DecompressedRLE{0}, DePlaned{0}, DePaletted{0};

  Counter gUseOpenJpeg{0};  // a flag that only the scripts' table shows
};

ServerStatistics& Statistics();

struct NamedCounter {
  std::string_view name;
  Counter* value;
};

// Every counter above, by its name, in a fixed order.
std::span<const NamedCounter> StatisticsTable();

// The counter of that name, compared without regard to case, or null.
Counter* FindStatistic(std::string_view name);

// Guards ThreadCount and OpenThreadCount together.
std::mutex& AssociationCounterLock();

// Lowers OpenThreadCount by one under AssociationCounterLock and wakes the waiters of
// WaitForOpenAssociations. Returns the count now open.
int LowerOpenAssociations();

// Waits until at most `count` associations are open.
void WaitForOpenAssociations(int count);

// A time as "Www Mmm dd hh:mm:ss yyyy" in local time, without a line end.
std::string TimeText(std::int64_t seconds);

}  // namespace tarvo
