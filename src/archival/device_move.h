// Moving the data of one device to another, patient by patient or series by series, renaming a
// device in the database, and the series lists of the series moves and selections.
//
// A move runs each step for all patients (series) before the next: the move-device converter
// and the sizing, then the files (linked under a second name when both folders share a file
// system, else copied; made durable either way) and their comparison, then the rows of exactly
// those files are re-pointed, all or none, and only then are the sources deleted. A failure
// up to the re-pointing leaves every row and every source file as it was (links made are
// taken away again, copies stay), and at no moment does a row name a folder without its
// file. Two device names on one folder are refused.
//
// Threads: the caller's. Results: 1 done, 0 failed (logged).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class Database;

int MoveDataToDevice(std::string_view from_device, std::string_view to_device);
int MoveSeriesToDevice(std::string_view from_device, std::string_view to_device);

// Every row whose DeviceName matches `old_device` (pattern) gets `new_device`; no file moves.
int SetNewDeviceName(std::string_view old_device, std::string_view new_device);

// Series with images on the device, oldest series date first, at most 10000: with age > 0 only
// those at least `age` days old, with age < 0 only those of the last |age| days; with an amount
// above 0 the list ends with the series whose running size passes the amount. The count, or -1
// when the database cannot be read.
int SelectLRUSeries(std::string_view device, std::vector<std::string>& list, int age, int amount,
                    Database* db = nullptr);
// The series' size in KB (or rows with `measure` 0); -1 on a database failure.
int ComputeSeriesSize(std::string_view device, std::string_view series, int measure,
                      Database* db = nullptr);
// Sets DeviceName to `new_device` on the series' rows on the device (pattern). 1 or 0.
int UpdateSeriesDevice(std::string_view device, std::string_view series,
                       std::string_view new_device, Database* db = nullptr);
// Marks the series that SelectLRUSeries lists with their device's archival mark. 1 when every
// listed series was marked; a failure undoes every mark of every MAG device.
int SelectSeriesToMove(std::string_view device, int age, int amount);

namespace archival {
// The start of the series date "YYYYMMDD" as local time without daylight saving; nullopt when
// it cannot be read.
std::optional<long long> SeriesDateTime(std::string_view date);
// Whether a series of that date passes the age test at `now`.
bool PassesAge(std::optional<long long> date, int age, long long now);
}  // namespace archival

}  // namespace tarvo
