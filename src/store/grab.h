// Fetching the images of one study date that another server holds and this one does not.
#pragma once

#include <string_view>

namespace tarvo {

// Asks `server` (an AE title of the map) with an image-level C-FIND for every image of `date`
// ("*" for all) and has it send each image whose SOP instance UID is not in the local database
// to `destination` with C-MOVE. 1 when the C-FIND ended normally (also with no match), 0 on
// any failure, a C-FIND answered with a failure status included.
// `process` (0 none) writes progress lines. Message IDs pass over kOwnBridgeMove and
// kOwnMoveWithoutConverters (storage_service.h), which route objects this server asked for.
int GrabImagesFromServer(std::string_view server, std::string_view date,
                         std::string_view destination, int process);

}  // namespace tarvo
