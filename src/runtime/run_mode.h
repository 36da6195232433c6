// What kind of run this process is, as the command line decides it. The command line writes
// these at start; the database layer and the accept loop read them. Any thread may read them.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tarvo {

// 1 while the server is to be entered after the command line; utilities and the usage text
// clear it.
inline std::atomic<int> RunServer{1};

// What opens the database: 1 server, 0 a utility that needs no dBase indexes (-t -o -s -i -k -m
// -n -j -d), 2 regeneration (-r), 3 packdbf:, 4 indexdbf:, 5 a maintenance utility (-z -g -f -a).
// The dBase back end packs and indexes by it on its first open and then sets it to 0.
inline std::atomic<int> RunMode{1};

// 1 in the non-threaded debug mode (-b): the accept loop serves each association itself.
inline std::atomic<int> NonThreadedMode{0};

// Address the command client sends server commands to (-q); initially "127.0.0.1".
std::string CommandTargetIP();
void SetCommandTargetIP(std::string_view address);

// The program's version text, as the banner, the status report and scripts show it.
inline constexpr std::string_view kVersionText = "1.5.0c-tarvo";

}  // namespace tarvo
