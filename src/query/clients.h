// The C-ECHO and C-MOVE clients that server commands, scripts, the queues and
// the object loader use. Each call opens its own association to a peer of the
// AE title map and closes it before it returns; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// 1 when the peer answered a C-ECHO (whatever its status), 0 when the title
// is not in the map, the association failed or no answer came.
int SendCEcho(std::string_view ae);

// What to move and where; an empty text is an argument not given.
struct CMoveRequest {
  std::string patient_id;
  std::string source;       // "(local)" stands for this server
  std::string destination;  // Move Destination
  std::string study;        // Study Instance UID, or Accession Number with message ID 7777
  std::string series;
  std::string compression;  // (9999,0700): the mode the provider sends in
  std::string modality;
  std::string study_date;  // a date or a range
  std::string sop_instance;
  std::string image_type;  // or a part selector "m/t", sent as (9999,0B00)
  std::string series_description;
  int message_id = 0;  // kOwnBridgeMove, kOwnMoveWithoutConverters (store), 7777 accession
  std::string script;  // (9999,0900): converter script the provider runs
  int process = 0;     // progress lines when not 0
};

// Asks the source to move the objects to the destination.
// 0 done; 1 failed, not worth a retry (unknown source, own server not
// running, a wrong response, a provider error with RetryForwardRemoteDICOMError
// 0); 2 failed, retry later (no association, association lost, a provider
// error with RetryForwardRemoteDICOMError set). `why`, when given, gets the reason of a
// failure in words ("STORESCP is not reachable at ..."), empty on success.
int IssueCMove(const CMoveRequest& request, std::string* why = nullptr);

// The reason of a failed C-MOVE from its final response's status and sub-operation counts,
// in words: the status's meaning and "N of M images not sent" when some failed.
std::string MoveStatusText(std::uint16_t status, int failed, int completed, int warned,
                           std::string_view error_comment);

}  // namespace tarvo
