// The server settings that the program keeps in memory, read from the main section of
// dicom.ini by ReadMainConfig and ReadServerSettings.
//
// The settings are one immutable snapshot. Readers take CurrentSettings() and keep the pointer
// for as long as they need consistent values; a re-read ("read_ini:") or a change builds a new
// snapshot and swaps it in, so no reader ever sees a half-written value. Members carry the names
// of their keys. All functions are safe to call from any thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct Settings {
  // Kept by ReadMainConfig. Before its first run the texts hold their defaults, except that
  // TCPPort is empty and SQLServer is "DATAPX2", file names are bare, and numbers are 0.
  std::string Edition = "Grovella";
  int EditionCode = 1;  // Grovella 1, Solvenda 2, Magnatura 3, anything else 1
  std::string TCPPort;
  int DebugLevel = 0;  // the configured level; see GetDebugLevel for the current one
  std::string MyACRNema = "none";
  std::string kFactorFile = "dicom.sql";
  std::string ACRNemaMap = "acrnema.map";
  std::string SOPClassList = "tarvocls.lst";
  std::string UserLog = "PacsUser.log";
  std::string TroubleLog = "PacsTrouble.log";
  std::string SQLHost = "localhost";
  std::string SQLServer = "DATAPX2";
  std::string Username = "Administrator";
  std::string Password;  // no built-in password: the shipped dicom.ini sets one
  std::string PatientTableName = "DICOMPatients";
  std::string WorkListTableName = "DICOMWorkList";
  std::string StudyTableName = "DICOMStudies";
  std::string SeriesTableName = "DICOMSeries";
  std::string ImageTableName = "DICOMImages";
  std::string OperatorConsole = "\\\\.\\pipe\\StoreKeepStatus";
  std::string PACSName = "StoreKeep";
  int TruncateFieldNames = 0;
  int MaxFieldLength = 0;
  int DoubleBackSlashToDB = 0;
  int UTF8ToDB = 0;
  int UTF8FromDB = 0;
  int UseEscapeStringConstants = 0;
  int FixPhilips = 0;
  int AllowEmptyPatientID = 0;
  int FixKodak = 0;
  int WorkListReturnsISO_IR = 0;  // the character set number of worklist answers, 0 for none
  int QueriesReturnISO_IR = 0;
  int EnableComputedFields = 0;
  int FileCompressMode = 0;  // 0 to 4 after ReadMainConfig
  std::string PatientQuerySortOrder;
  std::string SeriesQuerySortOrder;
  std::string StudyQuerySortOrder;
  std::string ImageQuerySortOrder;
  std::string AllowTruncate;  // comma list, ending in ',' once read

  // Kept by ReadServerSettings; these hold their defaults from the start.
  int EnableReadAheadThread = 1;
  int WorkListMode = 0;
  std::string ArchiveCompression;
  std::string DroppedFileCompression;
  std::string IncomingCompression;
  int StorageFailedErrorCode = 272;
  int TCPIPTimeOut = 300;
  int FailHoldOff = 60;
  int RetryDelay = 100;
  int QueueSize = 128;
  int ForwardCollectDelay = 600;
  std::array<std::string, 10> VirtualServerFor;
  std::array<int, 10> VirtualServerPerSeries{};
  int CacheVirtualData = 1;
  int PadAEWithZeros = 0;
  int gJpegQuality = 95;  // key LossyQuality
  // Associations that one peer address may hold at once (0: no number; the server's own share
  // of descriptors bounds it either way); beyond, a request is rejected transiently.
  int MaxAssociationsPerAddress = 256;

  // Set by the start-up from the NoDicomCheck key.
  int NoDicomCheck = 0;
};

// The default of TruncateFieldNames wherever it is read: the table layout, the object store's
// look-up and the export filters all cut column names alike, also when dicom.ini lacks the key.
inline constexpr std::string_view kTruncateFieldNamesDefault = "10";

// The settings in force. Never null.
// Whether ReadMainConfig or ReadServerSettings read `key` (any case) from the main section, and
// whether they read it as a number.
bool IsSettingsKey(std::string_view key);
bool IsNumberSettingsKey(std::string_view key);

std::shared_ptr<const Settings> CurrentSettings();

// Reads the keys kept by ReadMainConfig, then the storage devices (device_config.h), and swaps
// both in. Returns true.
bool ReadMainConfig();

// Reads the run-time keys kept by ReadServerSettings and swaps them in. An empty main-section
// name stops it with every value kept; an empty EnableReadAheadThread or WorkListMode takes the
// key's default and goes on.
void ReadServerSettings();

// Applies `edit` to a copy of the settings and swaps the copy in (the command line's -p and -h,
// scripts). Edits from different threads are applied one after the other.
void ChangeSettings(const std::function<void(Settings&)>& edit);

// The integer settings that scripts see by name (EnableReadAheadThread, WorkListMode,
// StorageFailedErrorCode, FailHoldOff, RetryDelay, QueueSize, ForwardCollectDelay,
// CacheVirtualData, gJpegQuality, FixKodak, DoubleBackSlashToDB, UseEscapeStringConstants,
// EnableComputedFields, FileCompressMode, NoDicomCheck), compared without regard to case.
std::optional<int> GetIntSetting(std::string_view name);
bool SetIntSetting(std::string_view name, int value);

// The same for the compression texts DroppedFileCompression, IncomingCompression and
// ArchiveCompression (at most 15 characters are kept).
std::optional<std::string> GetTextSetting(std::string_view name);
bool SetTextSetting(std::string_view name, std::string_view value);

// The current debug level of this thread: the process-wide level (0 at start; the association
// service sets it from the DebugLevel setting, -b and -e set 4) plus this thread's raise.
int GetDebugLevel();
void SetDebugLevel(int level);

// Raises the debug level of the calling thread only, for the life of the object.
class ThreadDebugRaise {
 public:
  explicit ThreadDebugRaise(int amount);
  ~ThreadDebugRaise();
  ThreadDebugRaise(const ThreadDebugRaise&) = delete;
  ThreadDebugRaise& operator=(const ThreadDebugRaise&) = delete;

 private:
  int amount_;
};

}  // namespace tarvo
