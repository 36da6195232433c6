// Server commands that read and change the configuration: settings of dicom.ini, the AE title
// map, the acceptance lists of the SOP list file, the dictionary and the table layouts. The
// rewritten files are replaced in one step under one lock per file; the database password is
// never answered.
#pragma once

#include "web/command_call.h"

namespace tarvo::web {

void GetParamCommand(CommandCall& call);     // "get_param:", "get_ini_param:"
void GetIniNumCommand(CommandCall& call);    // "get_ini_num:"
void GetIniCommand(CommandCall& call);       // "get_ini:"
void PutParamCommand(CommandCall& call);     // "put_param:"
void DeleteParamCommand(CommandCall& call);  // "delete_param:"
void ReadIniCommand(CommandCall& call);      // "read_ini:"
void GetAmapCommand(CommandCall& call);      // "get_amap:"
void GetAmapsCommand(CommandCall& call);     // "get_amaps:"
void PutAmapCommand(CommandCall& call);      // "put_amap:"
void DeleteAmapCommand(CommandCall& call);   // "delete_amap:"
void WriteAmapCommand(CommandCall& call);    // "write_amap:"
void ReadAmapCommand(CommandCall& call);     // "read_amap:"
// "get_sop:", "get_transfer:", "get_application:", "get_localae:", "get_remoteae:" and the
// "put_" and "delete_" commands of the same lists.
void GetListCommand(CommandCall& call);
void PutListCommand(CommandCall& call);
void DeleteListCommand(CommandCall& call);
void GetDicCommand(CommandCall& call);       // "get_dic:"
void MkBinaryDicCommand(CommandCall& call);  // "mk_binary_dic:"
void GetSqlDefCommand(CommandCall& call);    // "get_sqldef:"

}  // namespace tarvo::web
