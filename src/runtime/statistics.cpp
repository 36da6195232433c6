/*
 * Keeps one process-wide set of atomic counters and offers it in two ways: as fields for the code
 * that counts, and as a table of names and pointers for lookups by text. The table points into the
 * same object, so both ways see the same live values. The number of open associations also has a
 * lock and a condition variable, so that lowering it wakes the threads waiting for it to fall.
 */
#include "runtime/statistics.h"

#include <array>
#include <condition_variable>
#include <ctime>

#include "platform/clock.h"

#include "runtime/text.h"

namespace tarvo {

// Made on first use. std::atomic<int> has a trivial destructor, so the counters stay usable while
// other statics are destroyed at exit.
ServerStatistics& Statistics() {
  static ServerStatistics statistics;
  return statistics;
}

namespace {

// Pairs a field's spelling with its address, so a name in the table cannot drift from its field.
// It expects a local `s`.
#define TARVO_COUNTER(name) \
  NamedCounter { #name, &s.name }

// The array's length follows from the list. A counter added to ServerStatistics needs a line here
// too, or FindStatistic returns null for it.
auto BuildTable() {
  ServerStatistics& s = Statistics();
  return std::array{
      TARVO_COUNTER(StartTime),
      TARVO_COUNTER(TotalTime),
      TARVO_COUNTER(LoadTime),
      TARVO_COUNTER(ProcessTime),
      TARVO_COUNTER(SaveTime),
      TARVO_COUNTER(ImagesSent),
      TARVO_COUNTER(ImagesReceived),
      TARVO_COUNTER(ImagesSaved),
      TARVO_COUNTER(ImagesForwarded),
      TARVO_COUNTER(ImagesExported),
      TARVO_COUNTER(ImagesCopied),
      TARVO_COUNTER(IncomingAssociations),
      TARVO_COUNTER(EchoRequest),
      TARVO_COUNTER(C_Find_PatientRoot),
      TARVO_COUNTER(C_Move_PatientRootVEK),
      TARVO_COUNTER(C_Move_PatientRoot),
      TARVO_COUNTER(C_Get_PatientRoot),
      TARVO_COUNTER(C_Find_StudyRoot),
      TARVO_COUNTER(C_Move_StudyRootVEK),
      TARVO_COUNTER(C_Move_StudyRoot),
      TARVO_COUNTER(C_Get_StudyRoot),
      TARVO_COUNTER(C_Find_PatientStudyOnly),
      TARVO_COUNTER(C_Find_ModalityWorkList),
      TARVO_COUNTER(C_Move_PatientStudyOnlyVEK),
      TARVO_COUNTER(C_Move_PatientStudyOnly),
      TARVO_COUNTER(C_Get_PatientStudyOnly),
      TARVO_COUNTER(UnknownRequest),
      TARVO_COUNTER(CreateBasicFilmSession),
      TARVO_COUNTER(DeleteBasicFilmSession),
      TARVO_COUNTER(ActionBasicFilmSession),
      TARVO_COUNTER(SetBasicFilmSession),
      TARVO_COUNTER(CreateBasicFilmBox),
      TARVO_COUNTER(ActionBasicFilmBox),
      TARVO_COUNTER(SetBasicFilmBox),
      TARVO_COUNTER(DeleteBasicFilmBox),
      TARVO_COUNTER(SetBasicGrayScaleImageBox),
      TARVO_COUNTER(SetBasicColorImageBox),
      TARVO_COUNTER(GuiRequest),
      TARVO_COUNTER(ImagesToGifFromGui),
      TARVO_COUNTER(ImagesToBmpFromGui),
      TARVO_COUNTER(ImagesToJpgFromGui),
      TARVO_COUNTER(ImagesToDicomFromGui),
      TARVO_COUNTER(ExtractFromGui),
      TARVO_COUNTER(QueryFromGui),
      TARVO_COUNTER(DeleteImageFromGui),
      TARVO_COUNTER(DeletePatientFromGui),
      TARVO_COUNTER(DeleteStudyFromGui),
      TARVO_COUNTER(DeleteStudiesFromGui),
      TARVO_COUNTER(DeleteSeriesFromGui),
      TARVO_COUNTER(MovePatientFromGui),
      TARVO_COUNTER(MoveStudyFromGui),
      TARVO_COUNTER(MoveStudiesFromGui),
      TARVO_COUNTER(MoveSeriesFromGui),
      TARVO_COUNTER(AddedFileFromGui),
      TARVO_COUNTER(DumpHeaderFromGui),
      TARVO_COUNTER(ForwardFromGui),
      TARVO_COUNTER(GrabFromGui),
      TARVO_COUNTER(DatabaseOpen),
      TARVO_COUNTER(DatabaseClose),
      TARVO_COUNTER(DatabaseQuery),
      TARVO_COUNTER(DatabaseAddRecord),
      TARVO_COUNTER(DatabaseDeleteRecord),
      TARVO_COUNTER(DatabaseNextRecord),
      TARVO_COUNTER(DatabaseCreateTable),
      TARVO_COUNTER(DatabaseUpdateRecords),
      TARVO_COUNTER(QueryTime),
      TARVO_COUNTER(SkippedCachedUpdates),
      TARVO_COUNTER(UpdateDatabase),
      TARVO_COUNTER(AddedDatabase),
      TARVO_COUNTER(VEKPrivateCompress),
      TARVO_COUNTER(VEKPrivateDecompress),
      TARVO_COUNTER(DownSizeImage),
      TARVO_COUNTER(DecompressJpeg),
      TARVO_COUNTER(CompressJpeg),
      TARVO_COUNTER(DecompressJpeg2000),
      TARVO_COUNTER(CompressJpeg2000),
      TARVO_COUNTER(DecompressedRLE),
      TARVO_COUNTER(DePlaned),
      TARVO_COUNTER(DePaletted),
      TARVO_COUNTER(RecompressTime),
      TARVO_COUNTER(gpps),
      TARVO_COUNTER(gppstime),
      TARVO_COUNTER(ThreadCount),
      TARVO_COUNTER(OpenThreadCount),
      TARVO_COUNTER(gUseOpenJpeg),
  };
}

#undef TARVO_COUNTER

}  // namespace

std::span<const NamedCounter> StatisticsTable() {
  static const auto table = BuildTable();
  return table;
}

// Scans the table in order; "imagessent" finds ImagesSent. The pointer leads to the live counter,
// not to a copy.
Counter* FindStatistic(std::string_view name) {
  for (const NamedCounter& entry : StatisticsTable()) {
    if (text::EqualsNoCase(entry.name, name)) return entry.value;
  }
  return nullptr;
}

namespace {

// Never destroyed, like the mutex below, so threads still running at exit can use both.
std::condition_variable& AssociationsEnded() {
  static auto* ended = new std::condition_variable;
  return *ended;
}

}  // namespace

std::mutex& AssociationCounterLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

int LowerOpenAssociations() {
  int open_now = 0;
  {
    std::lock_guard<std::mutex> hold(AssociationCounterLock());
    // The counter is atomic, yet the lock is needed: without it the count could fall between a
    // waiter's test and its sleep, and the wake-up would be lost.
    open_now = --Statistics().OpenThreadCount;
  }
  // Waiters may wait for different counts, so all are woken: a fall from 3 to 2 releases one
  // waiting for 2, while one waiting for 0 sleeps on.
  AssociationsEnded().notify_all();
  return open_now;
}

// Returns at once when few enough are open, otherwise waits without a time limit. The count may
// rise again as soon as this returns.
void WaitForOpenAssociations(int count) {
  std::unique_lock<std::mutex> hold(AssociationCounterLock());
  AssociationsEnded().wait(hold, [count] { return Statistics().OpenThreadCount.load() <= count; });
}

std::string TimeText(std::int64_t seconds) {
  const std::tm local = platform::LocalTime(seconds);
  char text[64] = {};
  // %e pads the day with a blank, so day 5 takes as much room as day 15.
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

}  // namespace tarvo
