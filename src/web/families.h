// The command families the dispatcher hands commands to. Each handler gets the command's
// context and leaves its answer there.
#pragma once

#include "web/command_context.h"

namespace tarvo::web {

using CommandHandler = void (*)(CommandContext&);

// The handler of a configuration command (dicom.ini, the AE title map, the acceptance lists,
// the dictionary and the table layouts), or null for another name.
CommandHandler ConfigurationCommand(std::string_view name);

}  // namespace tarvo::web
