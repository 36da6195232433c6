// Archival of selected patients to a jukebox CD through a cache folder, and the verifications
// of the staged, burned and mirrored copies.
//
// A CD is staged in the folder of CACHEc.n.cd: the files of the patients marked on the MAG
// device are linked there under a second name (one file system) or copied, compared, the rows
// are re-pointed to JUKEBOXn.cd all at once (all or none), and only then do the on-line files
// go. At no moment does a row name a folder that lacks its file. Burning happens outside.
//
// Threads: the caller's. Results: 1 done, 0 failed (logged with "Archival: " lines).
#pragma once

#include <string_view>

namespace tarvo {

int ArchiveToJukebox(std::string_view from_device, std::string_view jukebox_device);
int VerifyJukebox(std::string_view jukebox_device);
int VerifyAndDeleteCache(std::string_view jukebox_device);
int VerifyMirror(std::string_view mag_device);

}  // namespace tarvo
