// Files into the archive: watched folders (a thread per folder walks it once a second, imports
// every file and deletes it), single files (DICOM objects, HL7 files, archives unpacked with
// 7za, and the self-test forms), and attached files run through a converter script first.
//
// A file is left where it is while another program still has it open for writing, while it is
// read-only (no write bit), or while its name holds ".partial"; symbolic links are never
// followed (a link is removed, not what it points to), and named pipes, sockets and devices
// are never opened (one "***" line, then left alone). A file is read by its path whatever its
// name holds, and only within its elements (a file far longer than them is refused unread).
// A file that fails (one that cannot be read as DICOM, or that the store refuses for what it
// holds) waits for a later pass, at least 5 s on, while the walk goes on with the others; after
// its fourth failure it is deleted, after the RejectedImage converter. An entry of an unpacked
// archive cannot change: its first failure is its last. When the server itself failed (no
// database, a full disk) the file stays for a later pass, and so does an archive holding such
// an entry. Archives are unpacked as archive_unpack.h says; one past its limits is deleted at
// once. A walk enters folders at most 64 deep (unpack folders included) and removes what lies
// below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {
class Database;
class ExtendedPDU_Service;
}  // namespace tarvo

namespace tarvo::convert {

// Forever: a pass over `folder` (ending in '/') as soon as something arrives and at least once a
// second; a failed file is tried again on a later pass. Never returns.
[[noreturn]] void MonitorThread(std::string folder);
// Starts MonitorThread on a thread of its own; false when it cannot start.
bool StartMonitorThread(std::string folder);

// Imports and deletes every file of the folder tree. `patient` (none: objects keep theirs) and
// `script` (none: files go to AddImageFile, else to AttachFile) as for those. A walk of its own,
// with no later pass to wait for: it passes over the tree again, 5 s apart, until no failed
// file waits for another attempt. 1 when walked, 0 when no database opens or the folder
// cannot be listed.
int LoadAndDeleteDir(const std::string& folder, const std::optional<std::string>& patient,
                     ExtendedPDU_Service* association, int process,
                     const std::optional<std::string>& script);

// Imports one file (a test form when `patient` starts with "$c", "$t", "$s" or "$r"). `db` null:
// a connection of its own. 1 when handled, 0 on failure.
int AddImageFile(const std::string& path, const std::optional<std::string>& patient,
                 ExtendedPDU_Service* association, Database* db);

// Runs `script` on the object of `path` (or on each object of an archive) and stores it without
// the import and export converters. `stored` receives the stored name. 1 when stored.
int AttachFile(const std::string& path, const std::string& script, std::string& stored,
               ExtendedPDU_Service* association);

// How an import attempt ended (exposed for the walk's tests): done; the file cannot be
// imported as it is (tried four times on later passes, then deleted); refused for good (deleted at
// once: an archive nested too deep or past ArchiveMaxSize or ArchiveMaxEntries); the server failed
// (kept for a later pass).
enum class ImportOutcome { kDone, kBadFile, kRefused, kServerFailed };
ImportOutcome ImportFile(const std::string& path, const std::optional<std::string>& patient,
                         ExtendedPDU_Service* association, Database* db);

}  // namespace tarvo::convert
