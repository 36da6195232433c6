// Script hosts and the functions that need no server: runs and their records, the DicomObject
// userdata and its lifetimes, the pack library, pixels, serialization and the HTML formatter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/api.h"
#include "lua/internal.h"
#include "lua/state.h"
#include "lua/upward.h"
#include "runtime/log.h"
#include "runtime/status_string.h"

namespace tarvo::lua {
namespace {

class Scripting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(LoadLuaLibrary());
    ConsoleSink.OnStdout();
    InstallScripting();
    // The dictionary resolves names such as PatientID in the scripts, so a missing source folder
    // fails the suite here.
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(GlobalDictionary.LoadDictionary((std::string(source) + "/config/tarvo.dic").c_str()),
              1);
  }

  // The chunk's string result on a run with `data` as the data object.
  std::optional<std::string> Run(std::string_view chunk, DICOMDataObject* data = nullptr) {
    // A new record for each run keeps a verdict from leaking into the next one.
    ScriptData record;
    record.PDU = &host_;
    record.DataObject = data;
    auto result = RunLua(host_, chunk, record);
    // Copied whether or not the chunk gave a result, because a script can set a verdict and then
    // fail.
    result_code_ = record.ResultCode;
    return result;
  }
  std::string Text(std::string_view chunk, DICOMDataObject* data = nullptr) {
    return Run(chunk, data).value_or("<none>");
  }

  // Lives as long as one test, so globals set by one Run are visible in the next.
  ExtendedPDU_Service host_;
  int result_code_ = 0;
};

TEST_F(Scripting, RunsGiveTheirResultAndLeaveTheStackAsTheyFoundIt) {
  EXPECT_EQ(Text("return 5"), "5");
  EXPECT_EQ(Text("return 'a'..'b'"), "ab");
  EXPECT_EQ(Text("return {}"), "<none>");
  EXPECT_EQ(Text(""), "<none>");
  EXPECT_EQ(Text("x = = 1"), "<none>");        // a syntax error
  EXPECT_EQ(Text("error('boom')"), "<none>");  // a run error
  EXPECT_EQ(Text("return 1 + 1"), "2");        // the host goes on after errors
  // Measured after the failed chunks, as the level that later runs must come back to.
  const int top = gettop(host_.LuaState);
  // One slot left behind per run would add up to 20000 here.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(Run("return 'x'"));
  EXPECT_EQ(gettop(host_.LuaState), top);
  EXPECT_EQ(EvalLuaExpression(host_, nullptr, nullptr, "1 + 1"), "2");
  // A failed expression gives an empty string, unlike RunLua, which gives no value.
  EXPECT_EQ(EvalLuaExpression(host_, nullptr, nullptr, "1 +"), "");
}

// A file is loaded by its name: quotes and brackets in the name are never Lua text.
TEST_F(Scripting, FilesRunByName) {
  const std::string folder = ::testing::TempDir();
  // Were the name read as Lua, it would make this file in the working folder.
  const std::string marker = "lua-file-name-ran";
  // The quote, brackets and comment mark would end a Lua string and start a call if the name were
  // pasted into a chunk.
  const std::string file = folder + "x');io.open('" + marker + "','w'):close()--]].lua";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The script counts its own runs in a global, so running it twice would show.
    std::fputs("ran_from_file = (ran_from_file or 0) + 1 return 'file ' .. ran_from_file", out);
    std::fclose(out);
  }
  ScriptData record;
  record.PDU = &host_;
  EXPECT_EQ(RunLuaFile(host_, file, record).value_or("<none>"), "file 1");
  EXPECT_EQ(RunLuaFile(host_, folder + "no-such-file.lua", record), std::nullopt);
  // Still 1: the file ran exactly once, the missing file ran nothing, and file runs share the
  // globals of the host's chunks.
  EXPECT_EQ(Text("return ran_from_file"), "1");
  std::remove(file.c_str());
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_F(Scripting, VerdictsGlobalsAndAnEmptyDataObject) {
  (void)Run("destroy()");
  // The verdict comes back through the record, not as the chunk's result.
  EXPECT_EQ(result_code_, kScriptDestroy);
  (void)Run("reject()");
  EXPECT_EQ(result_code_, kScriptReject);
  (void)Run("retry() error('x')");  // what was set before the error stays
  EXPECT_EQ(result_code_, kScriptRetry);
  EXPECT_EQ(Text("n = (n or 0) + 1 return n"), "1");
  EXPECT_EQ(Text("n = (n or 0) + 1 return n"), "2");
  // A run without a data object gets an empty, usable Data.
  EXPECT_EQ(Text("Data.PatientID = 'P1' return Data.PatientID .. #Data"), "P11");
  // The empty object of the previous run is not reused, so the P1 written there is gone.
  EXPECT_EQ(Text("return Data.PatientID"), "<none>");
  // Setting a global to no value stores the text "NULL", not Lua's nil.
  SetLuaGlobal(host_, "command_line", std::nullopt);
  EXPECT_EQ(Text("return command_line"), "NULL");
  // A second host has a Lua state of its own, so the n counted above does not exist there.
  ExtendedPDU_Service other;
  ScriptData record;
  record.PDU = &other;
  EXPECT_EQ(RunLua(other, "return tostring(n)", record).value_or(""), "nil");
}

TEST_F(Scripting, GlobalAndAssociationViewTheServer) {
  EXPECT_EQ(Text("return Association.Calling .. '|' .. Association.Called .. '|' .. "
                 "Association.Thread .. '|' .. Association.ConnectedIP"),
            "||0|0.0.0.0");
  // Key names ignore letter case; the Lua "and" yields the type only if both spellings read the
  // same value.
  EXPECT_EQ(Text("return Global.DebugLevel == Global.debuglevel and type(Global.DebugLevel)"),
            "number");
  // Of 20 characters 15 are kept. The script clears the setting again so that it does not carry
  // over.
  EXPECT_EQ(Text("Global.TestMode = string.rep('t', 20) local t = Global.TestMode "
                 "Global.TestMode = '' return #t"),
            "15");
  // Writing the version raises no error and changes nothing.
  EXPECT_EQ(Text("local v = Global.TARVOVERSION Global.TARVOVERSION = 'x' "
                 "return tostring(v == Global.TARVOVERSION and v ~= 'x')"),
            "true");
  EXPECT_EQ(Text("Global.StatusString = string.rep('s', 300) local n = #Global.StatusString "
                 "Global.StatusString = '' return n"),
            "255");
  // An unknown key takes a write silently and still reads as nil.
  EXPECT_EQ(Text("Global.NoSuchKeyAtAll = 1 return tostring(Global.NoSuchKeyAtAll)"), "nil");
}

TEST_F(Scripting, ObjectsOfAFinishedRunNameNothing) {
  // Owned by the test, so it outlives the run and can show whether the script still reached it
  // afterwards.
  DICOMDataObject given;
  given.SetStringVR(tag::PatientID, "KEPT");
  // kept and item are Lua globals: the script's handle survives into the next run, the object
  // behind it does not.
  EXPECT_EQ(Text("kept = Data; item = Data.PatientID return kept.PatientID", &given), "KEPT");
  // The object the last run saw is gone for the script; using it does nothing.
  EXPECT_EQ(Text("kept.PatientID = 'X' setvr(kept, 0x10, 0x20, 'Y') deletedicomobject(kept) "
                 "return tostring(kept.PatientID) .. select('#', readdicom(kept, 'none'))"),
            "nil0");
  // The write, setvr and delete through the dead handle did not touch the C++ object.
  EXPECT_EQ(given.GetString(tag::PatientID), "KEPT");
  // Views of a freed object name nothing either.
  EXPECT_EQ(
      Text("local a = newdicomarray() a[0].PatientID = 'Q' local v = a[0] deletedicomobject(a) "
           "return tostring(v.PatientID) .. #a"),
      "nil1");
  // A script that calls the collector itself releases nothing twice.
  EXPECT_EQ(Text("local o = newdicomobject() o.PatientID = 'G' local gc = getmetatable(o).__gc "
                 "gc(o) gc(o) return tostring(o.PatientID)"),
            "nil");
  // Positions 7 and -1 do not exist and are ignored. Delete(0) removes A, so B moves to position 0
  // and the length is 1; v, taken for position 1, then reads nil.
  EXPECT_EQ(Text("local a = newdicomarray() a[0].PatientID='A' a[1].PatientID='B' "
                 "local v = a[1] a:Delete(7) a:Delete(-1) a:Delete(0) "
                 "return #a .. a[0].PatientID .. tostring(v.PatientID)"),
            "1Bnil");
}

// An object with a sequence of one item, itself holding a sequence.
DICOMDataObject WithSequence() {
  // Built from the inside out, because AddItem and Push take ownership and leave the local
  // pointers empty: each object has to be filled before it is moved.
  DICOMDataObject data;
  data.SetStringVR(tag::PatientID, "TOP");
  auto inner = std::make_unique<DICOMDataObject>();
  inner->SetStringVR(tag::PatientID, "INNER");
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(tag::PatientID, "S");
  auto nested = std::make_unique<VR>(0x0008, 0x1140, 0, false);
  // The type is set by hand to make the element a sequence.
  nested->TypeCode = vrtype::SQ;
  nested->AddItem(std::move(inner));
  item->Push(std::move(nested));
  auto sequence = std::make_unique<VR>(0x0008, 0x1115, 0, false);
  sequence->TypeCode = vrtype::SQ;
  sequence->AddItem(std::move(item));
  data.Push(std::move(sequence));
  return data;
}

// The same with a private sequence (0009,1001) of one item, which the dictionary does not name.
DICOMDataObject WithPrivateSequence() {
  // Scripts reach this sequence only by the key '0009,1001', as it has no name.
  DICOMDataObject data = WithSequence();
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(tag::PatientID, "P");
  auto sequence = std::make_unique<VR>(0x0009, 0x1001, 0, false);
  sequence->TypeCode = vrtype::SQ;
  sequence->AddItem(std::move(item));
  data.Push(std::move(sequence));
  return data;
}

// Whatever deletes or replaces a sequence ends the views into it, by any path; collecting
// one view leaves the others as they were; nothing but a DicomObject is taken for one; and a
// script nests sequences no deeper than a decoder reads them. (Each case read freed memory,
// read past a userdata or overflowed the stack once.)
TEST_F(Scripting, AViewOfAnEditedSequenceNamesNothing) {
  // Written to a file so that a case can also take its view from an object that was read rather
  // than built.
  DICOMDataObject stored = WithPrivateSequence();
  stored.SetStringVR(tag::SOPInstanceUID, "1.2.3.9");
  std::string file = ::testing::TempDir() + "private-sequence.dcm";
  ASSERT_TRUE(SaveDICOMFile(file, &stored));
  // The paths go in as globals, so no character of the temporary folder's name is parsed as Lua.
  SetLuaGlobal(host_, "F", file);
  SetLuaGlobal(host_, "T", ::testing::TempDir() + "deep-nest");
  struct Case {
    const char* chunk;
    const char* result;
  };
  // Builds sequences 5,000 deep from `top`, by views or by arrays; `n` is how deep it got.
  constexpr std::string_view kNestByViews =
      "local top = newdicomobject() local v = top local n = 0 "
      "pcall(function() for i = 1, 5000 do v.ReferencedImageSequence = {} "
      "v = v.ReferencedImageSequence[0] n = i end end) ";
  // Builds from the innermost item outwards: each round puts the array into a new object and that
  // object into a new array. n is the last round whose sequence was stored, and the loop ends once
  // Add refuses the object.
  constexpr std::string_view kNestByArrays =
      "local a = newdicomarray() a[0].PatientID = 'L' local n = 0 "
      "for i = 1, 5000 do local o = newdicomobject() "
      "setvr(o, 0x8, 0x1115, a) if o.ReferencedSeriesSequence then n = i end "
      "local b = newdicomarray() b:Add(o) if #b == 0 then break end a = b end local top = a[0] ";
  // Every walk over the nest, then its release.
  constexpr std::string_view kWalkNest =
      "pcall(function() local c = top:Copy() c:free() end) pcall(serialize, top) "
      "pcall(function() top:ListItems() end) pcall(function() top:Write(T) end) "
      "pcall(function() top:Dump(T) end) top:free() collectgarbage() return n";
  // The table below keeps pointers into these two strings, so they must live as long as it does.
  const std::string by_views = std::string(kNestByViews) + std::string(kWalkNest);
  const std::string by_arrays = std::string(kNestByArrays) + std::string(kWalkNest);
  // A view reads nil once its sequence is removed, overwritten, emptied or freed with its parent,
  // and so does a view nested in it. Both nests stop at 128 of the 5000 levels tried. The last two
  // cases show the opposite: collecting other views, calling delete on a view, or running a
  // converter on another object leaves v usable, giving "S" with "INNER" and "S" with "Q".
  const Case cases[] = {
      {"local a = newdicomarray() a[0].PatientID = 'x' local o = newdicomobject() "
       "setvr(o, 0x9, 0x1001, a) local it = o['0009,1001'][0] o['0009,1001'] = nil "
       "return tostring(it.PatientID)",
       "nil"},
      {"local a = newdicomarray() a[0].PatientID = 'x' local o = newdicomobject() "
       "setvr(o, 0x10, 0x10, a) local it = o.PatientName[0] o.PatientName = 'y' "
       "return tostring(it.PatientID)",
       "nil"},
      {"local it = Data['0009,1001'][0] Data['0009,1001'] = nil return tostring(it.PatientID)",
       "nil"},
      {"local o = newdicomobject() o:Read(F) local it = o['0009,1001'][0] o['0009,1001'] = nil "
       "return tostring(it.PatientID)",
       "nil"},
      {"p = copydicom(Data) "
       "p.ReferencedSeriesSequence[0].ReferencedImageSequence[0]:Script('lua:p:free()') "
       "local q = copydicom(Data) q.ReferencedSeriesSequence[0]:Script('lua:p = nil') "
       "p = nil return q.ReferencedSeriesSequence.PatientID",
       "S"},
      {"local p = newproxy() debug.setmetatable(p, getmetatable(Data)) local f = io.tmpfile() "
       "debug.setmetatable(f, getmetatable(Data)) "
       "return tostring(p.PatientID) .. tostring(f.PatientID) .. tostring((copydicom(f)))",
       "nilnilnil"},
      {by_views.c_str(), "128"},
      {by_arrays.c_str(), "128"},
      {"local v = Data.ReferencedSeriesSequence script('delete 0008,1115') "
       "return tostring(v.PatientID)",
       "nil"},
      {"local v = Data.ReferencedSeriesSequence local d = Data Data = newdicomobject() "
       "script(d, 'delete 0008,1115') return tostring(v.PatientID)",
       "nil"},
      {"local a = getvr(Data, 0x8, 0x1115) local y = Data.ReferencedSeriesSequence "
       "local z = a[0].ReferencedImageSequence a:Delete(0) "
       "return tostring(y.PatientID) .. tostring(z.PatientID) .. #a",
       "nilnil0"},
      {"local s = Data.ReferencedSeriesSequence local t = s.ReferencedImageSequence "
       "Data.ReferencedSeriesSequence = nil return tostring(t.PatientID)",
       "nil"},
      {"local o = copydicom(Data) local v = o.ReferencedSeriesSequence "
       "local w = v.ReferencedImageSequence o:free() return tostring(v.PatientID) .. "
       "tostring(w.PatientID)",
       "nilnil"},
      {"local v = Data.ReferencedSeriesSequence do local t = Data.ReferencedSeriesSequence "
       "local u = getvr(Data, 0x8, 0x1115) t = nil u = nil end collectgarbage() collectgarbage() "
       "deletedicomobject(Data.ReferencedSeriesSequence) "
       "return v.PatientID .. v.ReferencedImageSequence.PatientID",
       "SINNER"},
      {"local v = Data.ReferencedSeriesSequence local o = newdicomobject() "
       "o:Script('set PatientID to \"Q\"') return v.PatientID .. o.PatientID",
       "SQ"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the chunks delete parts of it. The host is shared, so
    // globals such as p carry over.
    DICOMDataObject data = WithPrivateSequence();
    EXPECT_EQ(Text(c.chunk, &data), c.result) << c.chunk;
  }
  std::remove(file.c_str());
}

TEST_F(Scripting, EachObjectHasOneOwnerWhateverAScriptAssigns) {
  DICOMDataObject stored;
  stored.SetStringVR(tag::PatientID, "FROMFILE");
  stored.SetStringVR(tag::SOPInstanceUID, "1.2.3");
  std::string file = ::testing::TempDir() + "one-owner.dcm";
  ASSERT_TRUE(SaveDICOMFile(file, &stored));
  SetLuaGlobal(host_, "F", file);
  // Its PatientID is TOP, which tells the run's original object from the loaded and the script's
  // own one.
  DICOMDataObject given = WithSequence();
  // The loaded object is the run's Data; the script's own object stays its own.
  EXPECT_EQ(Text("local d = Data Data = newdicomobject() Data.PatientID = 'MINE' local mine = Data "
                 "readdicom(F) collectgarbage() "
                 "return Data.PatientID .. mine.PatientID .. d.PatientID",
                 &given),
            "FROMFILEMINETOP");
  // Data is not reassigned here, so d, taken before the two loads, shows the loaded patient as
  // well.
  EXPECT_EQ(Text("local d = Data readdicom(F) readdicom(F) collectgarbage() "
                 "return d.PatientID .. Data.PatientID"),
            "FROMFILEFROMFILE");
  std::remove(file.c_str());

  // The collector's own function takes DicomObjects only.
  EXPECT_EQ(Text("local f = io.tmpfile() getmetatable(Data).__gc(f) getmetatable(Data).__gc(5) "
                 "f:write('x') f:close() return 'alive'"),
            "alive");
}

// The command set is no data set: fields are written straight into it, converter text does not
// run on it.
TEST_F(Scripting, CommandFieldsAreWrittenWithoutConverters) {
  // Run has no parameter for a command object, so this test fills the record itself.
  DICOMCommandObject command;
  ScriptData record;
  record.PDU = &host_;
  record.CommandObject = &command;
  EXPECT_EQ(RunLua(host_,
                   "Command['0000,0110'] = 7 Command.PatientID = 'C' "
                   "script(Command, 'set PatientName to \"N\"') "
                   "return Command.PatientID .. tostring(Command.PatientName)",
                   record)
                .value_or("<none>"),
            "Cnil");
  // The number was stored as a 16-bit value in the caller's own object, where it is still found
  // after the run.
  EXPECT_EQ(command.GetUINT16(0x0000, 0x0110), 7);
}

TEST_F(Scripting, NestedRunsPutBackWhatTheOuterRunSees) {
  DICOMDataObject outer, inner;
  outer.SetStringVR(tag::PatientID, "OUTER");
  inner.SetStringVR(tag::PatientID, "INNER");
  // A native function that starts a run on the same host, as a converter's "lua:" does.
  static DICOMDataObject* inner_object = nullptr;
  // Lua takes a plain function pointer, so the lambda can capture nothing and reaches the host and
  // the object through statics.
  static ExtendedPDU_Service* nested_host = nullptr;
  inner_object = &inner;
  nested_host = &host_;
  // No run has taken place yet in this test, and Register needs an existing Lua state.
  EnsureLuaState(host_);
  Register(host_.LuaState, "nested", [](lua_State* L) -> int {
    ScriptData record;
    record.PDU = nested_host;
    record.DataObject = inner_object;
    auto result = RunLua(*nested_host, "return Data.PatientID", record);
    // Pushes one value; the returned 1 tells Lua how many results to take.
    pushtext(L, result.value_or(""));
    return 1;
  });
  // The nested run sees INNER; reading Data after it must give OUTER again, on the same Lua state.
  EXPECT_EQ(Text("local n = nested() return n .. Data.PatientID", &outer), "INNEROUTER");
  EXPECT_EQ(Text("return tostring(scriptdata ~= nil)"), "true");
}

TEST_F(Scripting, FieldWritesKeepValuesAsData) {
  DICOMDataObject data;
  // Text with a quote and a Lua call in it has to come back unchanged, as it would not if the
  // assignment were built as script text.
  const std::string hostile = "x\"; lua:os.execute(\"touch PWNED\") --";
  data.SetStringVR(tag::InstitutionName, hostile);
  EXPECT_EQ(Text("Data.PatientName = Data.InstitutionName return Data.PatientName", &data),
            hostile);
  // The percent sign is kept as it is, and assigning nil removes the element.
  EXPECT_EQ(Text("Data['0010,0020'] = '5%' Data.PatientName = nil "
                 "return Data.PatientID .. tostring(Data.PatientName)",
                 &data),
            "5%nil");
}

TEST_F(Scripting, GetvrAndSetvrUseTheDictionaryUnits) {
  DICOMDataObject data;
  data.SetUS(0x0028, 0x0010, 512);
  // Without the last argument the value comes as a table of numbers, one entry here; with true it
  // comes as raw bytes, two for a 16-bit value.
  EXPECT_EQ(Text("local t = getvr(Data, 0x28, 0x10) return #t .. ':' .. t[1]", &data), "1:512");
  EXPECT_EQ(Text("return #getvr(Data, 0x28, 0x10, true)", &data), "2");
  // Three numbers of two bytes each make six bytes.
  EXPECT_EQ(Text("setvr(Data, 0x28, 0x10, {1, 2, 3}) return #getvr(Data, 0x28, 0x10, true)", &data),
            "6");
  // For a text element the numbers are characters: "ABC" is three bytes, padded to four because
  // DICOM values have even length.
  EXPECT_EQ(
      Text("setvr(Data, 0x10, 0x20, {65, 66, 67}) return #getvr(Data, 0x10, 0x20, true)", &data),
      "4");
  // setvr copies the items, so deleting the script's array leaves the stored sequence intact.
  EXPECT_EQ(Text("local a = newdicomarray() a[0].PatientID = 'S' setvr(Data, 0x8, 0x1115, a) "
                 "deletedicomobject(a) return Data.ReferencedSeriesSequence[0].PatientID",
                 &data),
            "S");
}

// In the case with 1e300, the fields take 4 + 4 + 2 + 4 bytes, so the next position is 15. The h
// field reads -1 and not 32767, because the number stops at the end of a wider integer and only
// its low 16 bits are stored.
TEST_F(Scripting, PackLibrary) {
  // 258 is 1 * 256 + 2, so the low byte 2 comes first in little endian and the high byte 1 in big
  // endian.
  EXPECT_EQ(Text("require 'pack' local p = string.pack('<H', 258) "
                 "return p:byte(1) .. ',' .. p:byte(2) .. ',' .. string.pack('>H', 258):byte(1)"),
            "2,1,1");
  // unpack returns the next position before the values: two bytes were read, so it is 3.
  EXPECT_EQ(Text("local n, v = string.unpack('\\1\\2', '>H') return n .. ',' .. v"), "3,258");
  // Two bytes are too few for an int, so only the position 1 comes back; the text is the count 1
  // followed by that 1.
  EXPECT_EQ(
      Text("return select('#', string.unpack('\\1\\2', 'i')) .. string.unpack('\\1\\2', 'i')"),
      "11");
  // The closing zero byte counts: four bytes are read and the next position is 5.
  EXPECT_EQ(Text("local n, s = string.unpack(string.pack('z', 'abc'), 'z') return n .. s"), "5abc");
  // Length fields that claim more than the data holds read nothing.
  EXPECT_EQ(Text("return select('#', string.unpack('\\0\\0\\0\\0\\0\\0\\0\\128abc', 'a'))"), "1");
  // The length field says 65535 with two bytes left, so only the position is returned.
  EXPECT_EQ(Text("return select('#', string.unpack('\\255\\255ab', 'P'))"), "1");
  EXPECT_EQ(Text("return select('#', string.unpack('\\200abc', 'p'))"), "1");
  EXPECT_EQ(Text("return select(2, pcall(string.pack, 'bQ', 1))"),
            "bad argument #1 to '?' (bad code `Q')");
  // Numbers beyond the integers stop at the nearest end, NaN packs as 0.
  EXPECT_EQ(Text("local a = {string.unpack(string.pack('<IIhI', 1e300, -1e300, 1e300, 0/0), "
                 "'<IIhI')} return table.concat(a, ',')"),
            "15,4294967295,0,-1,0");
  // Three samples of one byte are regrouped from pixel order to plane order.
  EXPECT_EQ(Text("return string.reshape('rgbrgb', 1, 3)"), "rrggbb");
  // Each call returns nothing: 4 does not divide the six bytes, and neither zero nor a negative
  // count describes a layout.
  EXPECT_EQ(Text("return select('#', string.reshape('abcdef', 4, 1)) .. "
                 "select('#', string.reshape('abcdef', 0, 1)) .. "
                 "select('#', string.reshape('abcdef', 1, -3))"),
            "000");
}

// An 8-bit image of 3 x 2 pixels of one sample.
DICOMDataObject SmallImage(std::uint16_t columns = 3, std::uint16_t rows = 2,
                           std::uint16_t samples = 1, std::uint32_t pixel_bytes = 6) {
  // The byte count is a separate parameter, so an image can claim more pixels than it holds.
  DICOMDataObject image;
  image.SetUS(tag::SamplesPerPixel, samples);
  image.SetUS(tag::Rows, rows);
  image.SetUS(tag::Columns, columns);
  image.SetUS(tag::BitsStored, 8);
  std::vector<std::byte> pixels(pixel_bytes);
  // Bytes count up from 1, so the default image has rows 1 2 3 and 4 5 6.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::byte(i + 1);
  image.Push(VR::Copy(tag::PixelData.group, tag::PixelData.element, pixels, vrtype::OB));
  return image;
}

TEST_F(Scripting, PixelsAreReadAndWrittenInsideTheValueOnly) {
  DICOMDataObject image = SmallImage();
  // Column 2 of row 1 is byte 1 * 3 + 2 = 5, which holds 6.
  EXPECT_EQ(Text("return getpixel(2, 1, 0)", &image), "6");
  // The table starts at index 0, so # reports 2 for three pixels: "456" and then "2".
  EXPECT_EQ(Text("local r = getrow(Data, 1, 0) return r[0] .. r[1] .. r[2] .. #r", &image), "4562");
  EXPECT_EQ(Text("local c = getcolumn(1, 0) return c[0] .. c[1]", &image), "25");
  // Only the low byte of 300 is stored: 300 - 256 = 44.
  EXPECT_EQ(Text("setpixel(0, 0, 0, 300) return getpixel(0, 0, 0)", &image), "44");
  EXPECT_EQ(Text("setrow(1, {9}) return getpixel(0, 1, 0)", &image), "4");  // no frame: nothing
  // Entries missing from the table are written as 0, so the second pixel loses its 5.
  EXPECT_EQ(Text("setrow(1, 0, {[0] = 7}) return getpixel(0, 1, 0) .. getpixel(1, 1, 0)", &image),
            "70");
  // Each call leaves the image by column, row or frame and returns no value at all, not nil. The
  // last would overflow a 32-bit offset if the position were multiplied out first.
  for (const char* outside :
       {"getpixel(3, 1, 0)", "getpixel(0, 0, 1)", "getpixel(-1, 0, 0)", "getpixel(0, -1, 0)",
        "getrow(2, 0)", "getimage(1)", "getpixel(2147483647, 2147483647, 2147483647)"}) {
    EXPECT_EQ(Text(std::string("return select('#', ") + outside + ")", &image), "0") << outside;
  }
  // An object that claims far more pixels than it holds.
  DICOMDataObject huge = SmallImage(65535, 65535, 3, 4);
  for (const char* call :
       {"getpixel(65534, 65534, 0)", "getrow(65534, 0)", "getcolumn(65534, 0)", "getimage(0)"}) {
    EXPECT_EQ(Text(std::string("return select('#', ") + call + ")", &huge), "0") << call;
  }
  // A refused string leaves the pixels as they were.
  EXPECT_EQ(
      Text("local ok = pcall(setimage, 0, 'abc') return tostring(ok) .. #getimage(0)", &image),
      "false6");
  EXPECT_EQ(Text("setimage(0, 'ABCDEF') return getimage(0)", &image), "ABCDEF");
}

// More results than a Lua stack can hold end the script with an error; the host goes on.
TEST_F(Scripting, ResultsBeyondTheStackAreAnError) {
  // getpixel returns one result per sample, so a single pixel of this image asks for 20000.
  DICOMDataObject wide = SmallImage(1, 1, 20000, 20000);
  EXPECT_EQ(Text("local ok, e = pcall(getpixel, 0, 0, 0) return tostring(ok) .. e", &wide),
            "falsetoo many values");
  EXPECT_EQ(Text("require 'pack' local ok, e = pcall(string.unpack, string.rep('x', 20000), "
                 "'b20000') "
                 "return tostring(ok) .. e"),
            "falsetoo many values");
  // Without pcall the same error ends the chunk, which then has no result.
  EXPECT_EQ(Text("return getpixel(0, 0, 0)", &wide), "<none>");
  // 7000 values and the position make 7001, which still fits.
  EXPECT_EQ(Text("return select('#', string.unpack(string.rep('x', 7000), 'b7000'))"), "7001");
  DICOMDataObject some = SmallImage(1, 1, 7000, 7000);
  EXPECT_EQ(Text("return select('#', getpixel(0, 0, 0))", &some), "7000");
}

TEST_F(Scripting, SerializeAndListitemsLeaveTheObjectWhole) {
  DICOMDataObject data;
  data.SetStringVR(tag::PatientName, "A\"B\\C");
  data.SetUS(tag::Rows, 7);
  data.Push(VR::Text(0x0009, 0x1010, "private"));
  // The quote and the backslash are escaped. The private element is left out and counted in a Lua
  // comment; the JSON form below leaves it out without a note.
  EXPECT_EQ(Text("return serialize(Data)", &data),
            "{PatientName=\"A\\\"B\\\\C\",Rows=7} --[[skipped 1 UN elements]] ");
  EXPECT_EQ(Text("return serialize(Data, true)", &data),
            "{\"PatientName\":\"A\\\"B\\\\C\",\"Rows\":7}");
  // The four lists run in step, one slot per element. Each group also shows its element 0 without
  // a name, so three elements give six slots; 4112 is 0x1010.
  EXPECT_EQ(Text("local n, v, g, e = listitems(Data) return n .. ';' .. v .. ';' .. g .. ';' .. e",
                 &data),
            "|||PatientName||Rows;|||PN||US;9|9|16|16|40|40;0|4112|0|16|0|16");
  // The extra slots of the listing were not left behind in the object.
  EXPECT_EQ(data.ElementCount(), 3u);
  // A nested serialize that raises leaves every element in place.
  EXPECT_EQ(Text("local a = newdicomarray() a[0].PatientID = 'x' setvr(Data, 0x8, 0x1115, a) "
                 "local saved = serialize serialize = function() error('no') end "
                 "local ok = pcall(Data.Serialize, Data) serialize = saved return tostring(ok)",
                 &data),
            "false");
  // The three elements from before and the new sequence, although the walk was broken off by the
  // error.
  EXPECT_EQ(data.ElementCount(), 4u);
  EXPECT_EQ(Text("return serialize(newdicomarray()) .. serialize(newdicomarray(), true)"), "{}[]");
}

TEST_F(Scripting, HTMLFormatsOnlyWithItsOwnRules) {
  // Static because the hook installed below is not removed and may still write after this test has
  // ended.
  static std::string written;
  LuaUpward upward;
  upward.write_web_output = [](std::string_view text, bool) { written += text; };
  SetLuaUpward(std::move(upward));
  (void)Run("HTML('<%s|%d|%%|%s|%n>', 'a', '12b')");
  // "%d" takes the leading 12 of "12b", the second "%s" has no argument and gives nothing, "%n" is
  // dropped, and a line end is added.
  EXPECT_EQ(written, "<a|12|%||>\n");
}

TEST_F(Scripting, ParallelHostsKeepTheirGlobalsApart) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own slot, so no lock is needed and
  // the vector never moves.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &results] {
      // Each thread has its own host and therefore its own Lua state.
      ExtendedPDU_Service host;
      DICOMDataObject data;
      data.SetStringVR(tag::PatientID, "P" + std::to_string(t));
      std::string last;
      for (int i = 0; i < 200; ++i) {
        ScriptData record;
        record.PDU = &host;
        record.DataObject = &data;
        // mine is set in the first run only and n counts all runs, so thread 3 must end with
        // "P3:200:P3". StatusString is written and read just to put load on it; its value is not
        // part of the result.
        last = RunLua(host,
                      "n = (n or 0) + 1 mine = mine or Data.PatientID "
                      "Global.StatusString = mine local s = Global.StatusString "
                      "return mine .. ':' .. n .. ':' .. Data.PatientID",
                      record)
                   .value_or("");
      }
      results[static_cast<std::size_t>(t)] = last;
    });
  }
  // Joined before the results are read and before the vector the threads write to goes away.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    const std::string p = "P" + std::to_string(t);
    EXPECT_EQ(results[static_cast<std::size_t>(t)], p + ":200:" + p);
  }
}

TEST(SystemCommandLine, IsSplitIntoWordsWithoutAShell) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Blanks separate words and either kind of quote holds a word together and is removed. With no
  // shell involved, ";", "$" and "|" stay ordinary characters. A quote that is never closed runs
  // to the end of the line.
  const Case cases[] = {
      {"/bin/echo a;touch PWNED", {"/bin/echo", "a;touch", "PWNED"}},
      {"\"/opt/my tool\" -x 'two words' $HOME|x", {"/opt/my tool", "-x", "two words", "$HOME|x"}},
      {"'unclosed name", {"unclosed name"}},
      {"prog", {"prog"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace tarvo::lua
