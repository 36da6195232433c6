// The commands that the listing, record and transfer pages send for a request, against a
// stand-in server that records them: which fields each command carries, and which requests send
// nothing at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ini.h"
#include "support/scratch_folder.h"
#include "web/cgi_main.h"
#include "web/cgi_page.h"

namespace tarvo::web {
namespace {

using test_support::ScratchFolder;

struct Sent {
  std::string command;
  std::optional<std::string> upload;
};

class PageCommands : public ::testing::Test {
 protected:
  void Configure(const std::string& main_keys, const std::string& sections = {}) {
    scratch_.Write("dicom.ini",
                   "[sscscp]\nStoreKeep = sscscp\nSqLite = 1\nTCPPort = 5678\n"
                   "TempDir = " +
                       scratch_.File("tmp") + "/\n" + main_keys + sections);
    std::filesystem::copy_file(std::string(std::getenv("TARVO_SOURCE_DIR")) + "/config/dicom.sql",
                               scratch_.File("dicom.sql"),
                               std::filesystem::copy_options::overwrite_existing);
    ResetIniCache();
  }

  // Runs one request; `answers` are the stand-in server's answers by command prefix.
  std::string Run(const std::string& query, const std::string& body = {}) {
    sent_.clear();
    body_ = body;
    length_ = std::to_string(body_.size());
    CgiEnvironment env;
    env.extension = ".cgi";
    env.program = scratch_.File("tarvo.cgi");
    env.query = query;
    std::FILE* input = fmemopen(body_.data(), body_.size() + 1, "rb");
    env.input = input;
    if (!body.empty()) env.content_length = length_.c_str();
    char* page = nullptr;
    std::size_t size = 0;
    env.output = open_memstream(&page, &size);
    env.ask_server = [this](const ServerRequest& request) -> std::optional<std::string> {
      sent_.push_back(
          {std::string(request.command),
           request.upload ? std::optional<std::string>(*request.upload) : std::nullopt});
      for (const auto& [prefix, answer] : answers_) {
        if (request.command.starts_with(prefix)) return answer;
      }
      return std::string();
    };
    RunCgiRequest(env);
    std::fclose(env.output);
    std::fclose(input);
    std::string text(page, size);
    std::free(page);
    return text;
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const Sent& s : sent_) commands.push_back(s.command);
    return commands;
  }

  ScratchFolder scratch_;
  std::map<std::string, std::string> answers_;
  std::vector<Sent> sent_;
  std::string body_, length_;
};

// The listings' commands: the condition as the request gave it (match values quoted, quotes
// doubled), the row format with the page's own values doubled where they hold '%'.
TEST_F(PageCommands, ListingsCarryTheConditionAndTheRowFormat) {
  Configure("");
  std::string page = Run("mode=querypatients&patientidmatch=O%27B&key=a%25b");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0],
            "query:DICOMPatients|patientid,patientnam,patientsex,patientbir|PatientID like "
            "'%O''B%'|<TR><TD><A HREF=tarvo.cgi?port=5678&address=127.0.0.1&mode=querystudies&"
            "key=a%%25b&query=patientid+=+'%s'>%0.0s %0.0s %0.0s%s</A><TD>%s<TD>%s<TD>%s</TR>");
  EXPECT_NE(page.find("<Caption>List of selected patients on local server</caption>"),
            std::string::npos);

  // Without a condition only the join goes; the series rows link the patient ID and series UID
  // to the images and carry push (WEBPush) but no delete cell (WEBReadOnly).
  page = Run("mode=queryseries");
  ASSERT_EQ(Commands().size(), 1u);
  const std::string series = Commands()[0];
  EXPECT_NE(series.find("|DICOMStudies.studyinsta=DICOMSeries.studyinsta|<TR>"), std::string::npos)
      << series;
  EXPECT_NE(series.find("mode=seriesmover&series=%s:%s&source=%%28local%%29&key=>push"),
            std::string::npos);
  EXPECT_EQ(series.find("seriesdeleter"), std::string::npos);
  EXPECT_NE(page.find("<Caption>List of series on local server</caption>"), std::string::npos);

  Run("mode=queryimages&query=DICOMStudies.patientid+%3D+%27P1%27");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(Commands()[0].starts_with("query2:DICOMImages,DICOMSeries,DICOMStudies|"));
  EXPECT_NE(Commands()[0].find("|DICOMStudies.patientid = 'P1' and DICOMStudies.studyinsta="),
            std::string::npos);
  EXPECT_TRUE(Commands()[0].ends_with("&size=48&graphic=bmp></A></TR>|50")) << Commands()[0];

  Run("mode=studyfinder&dest=PEER&query=12");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(Commands()[0].starts_with("studyfinder:PEER|12|<TR><TD><A HREF=")) << Commands()[0];
}

// The conditions that the pages' own links and search fields produce all pass the reader, with
// the joins the listings add.
TEST_F(PageCommands, BuiltInConditionsPass) {
  Configure("");
  for (const char* condition :
       {"patientid = 'P 1'", "patientid = 'O''Brien'", "patientid = 'x'' OR ''1''=''1'",
        "PatientID like '%O''B%' and PatientNam like '%a%'",
        "DICOMStudies.patientid = 'P1' and DICOMSeries.studyinsta = '1.2' and "
        "DICOMStudies.studyinsta=DICOMSeries.studyinsta",
        "DICOMStudies.patientid = 'P1' and DICOMSeries.seriesinst = '1.3' and "
        "DICOMStudies.studyinsta=DICOMSeries.studyinsta and "
        "DICOMSeries.seriesinst=DICOMImages.seriesinst",
        "AccessionN = '123'", "StartDate like '%2024%'"}) {
    EXPECT_EQ(SendableCondition(condition), condition);
  }
  EXPECT_EQ(SendableCondition(""), "");
}

// Every study cell takes the row's six values, so each link names the row's own study.
TEST_F(PageCommands, StudyRowCellsStayOnTheirRow) {
  Configure("WEBReadOnly = 0\n",
            "[webdefaults]\nstudyviewer = viewer\n[markstudy]\nline0 = x\n[shoppingcart]\nline0 = "
            "y\ncaption = Cart <b>\n");
  // Without a key neither the mark cell nor the shopping cart is offered.
  std::string page = Run("mode=querystudies");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].find("markstudy"), std::string::npos);
  EXPECT_EQ(page.find("shoppingcart"), std::string::npos);
  page = Run("mode=querystudies&key=k");
  EXPECT_NE(page.find("</table>\n<A HREF=tarvo.cgi?port=5678&address=127.0.0.1&mode=shoppingcart&"
                      "key=k>Cart &lt;b&gt;</A>\n</BODY>"),
            std::string::npos);
  ASSERT_EQ(Commands().size(), 1u);
  const std::string command = Commands()[0];
  const std::string format = command.substr(command.rfind('|') + 1);
  // After the first cell, six values a cell: two shown, four consumed.
  std::size_t at = format.find("<TD><A HREF", format.find("</A>"));
  int cells = 0;
  while (at != std::string::npos) {
    const std::size_t end = format.find("</A>", at);
    const std::string cell = format.substr(at, end - at);
    std::size_t values = 0;
    for (std::size_t p = cell.find('%'); p != std::string::npos; p = cell.find('%', p + 1)) {
      if (cell.compare(p, 2, "%s") == 0 || cell.compare(p, 5, "%0.0s") == 0) ++values;
    }
    EXPECT_EQ(values, 6u) << cell;
    ++cells;
    at = format.find("<TD><A HREF", end);
  }
  EXPECT_EQ(cells, 4);  // view, push, mark, delete
}

// A condition or a field that the server would read as more than one value sends no command;
// the page still shows its empty table.
TEST_F(PageCommands, RefusedValuesSendNoCommand) {
  Configure("WEBReadOnly = 0\n");
  const char* refused[] = {
      "mode=querypatients&query=1=1;DROP+TABLE+DICOMPatients",
      "mode=querystudies&query=patientid+%3D+%27a%27+or+1%3D1+--",
      "mode=queryallimages&query=x+%3D+%27a%7Cb%27",
      "mode=patientfinder&dest=A%7CB",
      "mode=seriesfinder&dest=A&query=a%7Cb",
      "mode=queryworklist&query=AccessionN",
      "mode=editrecord&db=DICOMPatients;x&query=PatientID+%3D+%271%27",
      "mode=editrecord&db=Other&query=PatientID+%3D+%271%27",
      "mode=deleterecord&db=DICOMWorkList",
      "mode=deleterecord&db=DICOMWorkList&query=1%3D1;DELETE+FROM+DICOMPatients",
      "mode=saverecord&db=DICOMWorkList&PatientNam=a%7Cb",
      "mode=saverecord&db=DICOMWorkList&PatientNam=a%0Ab",
      "mode=movestudy&study=P:1.2&dest=B,C",
      "mode=moveseries&series=P:1.2&study=/etc/passwd&dest=B",
      "mode=movestudy&study=P:1.2%0A&dest=B",
      "mode=deletestudy&study=P:1,2",
      "mode=deleteseries&series=",
      // an object without its UID would name every study or series
      "mode=movestudy&dest=B",
      "mode=movestudy&study=P:&dest=B",
      "mode=moveseries&series=&study=P:1.2&dest=B",
      "mode=deletestudy&study=P+1:",
      // a wildcard or a list names more than one
      "mode=movestudy&study=*:*&dest=B",
      "mode=moveseries&series=*:*&dest=B",
      "mode=movestudy&study=P:1.2%5C1.3&dest=B",
      "mode=moveseries&series=P:1.2&study=P:1.*&dest=B",
      "mode=deletestudy&study=*:*",
      "mode=deleteseries&series=P:1.2?",
  };
  for (const char* query : refused) {
    const std::string page = Run(query);
    EXPECT_TRUE(Commands().empty()) << query << ": " << Commands()[0];
    EXPECT_TRUE(page.ends_with("</BODY>\n")) << query;
  }
  EXPECT_NE(Run(refused[0]).find("<TR><TD>Patient ID<TD>Name<TD>Sex<TD>Birth date</TR>\n</table>"),
            std::string::npos);
}

// The worklist changes only with WEBReadOnly 0; an edit deletes the record by its condition and
// adds the posted values whole, quotes doubled.
TEST_F(PageCommands, SavingARecord) {
  Configure("");
  const std::string edit =
      "mode=saverecord&db=DICOMWorkList&query=AccessionN+%3D+%27123%27&AccessionN=123&"
      "PatientNam=O%27Brien+John&PatientID=P+1";
  std::string page = Run(edit);
  EXPECT_NE(page.find("<H2>This table is readonly</H2>"), std::string::npos);
  EXPECT_TRUE(Commands().empty());
  // Read-only, the list and the forms offer no way to save, and say which key opens them.
  const std::string why =
      "The archive is read-only for the web pages (WEBReadOnly = 1 in "
      "dicom.ini): set WEBReadOnly = 0";
  for (const char* query : {"mode=queryworklist", "mode=addrecord&db=DICOMWorkList",
                            "mode=editrecord&db=DICOMWorkList&query=AccessionN+%3D+%271%27"}) {
    page = Run(query);
    EXPECT_NE(page.find(why), std::string::npos) << query;
    EXPECT_EQ(page.find("Add worklist entry"), std::string::npos) << query;
    EXPECT_EQ(page.find("TYPE=SUBMIT"), std::string::npos) << query;
  }
  Configure("WEBReadOnly = 0\n");
  page = Run("mode=queryworklist");
  EXPECT_NE(page.find("Add worklist entry"), std::string::npos);
  EXPECT_EQ(page.find(why), std::string::npos);
  Configure("");

  Configure("WEBReadOnly = 0\n");
  page = Run(edit);
  ASSERT_EQ(Commands().size(), 2u);
  EXPECT_EQ(Commands()[0], "deleterecord:DICOMWorkList,AccessionN = '123'");
  EXPECT_EQ(Commands()[1],
            "addrecord:DICOMWorkList|AccessionN,PatientID,PatientNam,PatientBir,PatientSex,"
            "ReqPhysici,ReqProcDes,ReqProcID,StudyInsta,Modality,StationAE,StartDate,StartTime,"
            "SchedStep|'123', 'P 1', 'O''Brien John', '', '', '', '', '', '', '', '', '', '', ''");
  EXPECT_NE(page.find("Updated/added DICOMWorkList entry for AccessionN = &#39;123&#39;"),
            std::string::npos);

  // A value longer than its column is cut to it (PatientID holds 64 characters).
  Run("mode=saverecord&db=DICOMWorkList&AccessionN=8&PatientID=" + std::string(500, 'x'));
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_NE(Commands()[0].find("|'8', '" + std::string(64, 'x') + "', ''"), std::string::npos);

  Run("mode=saverecord&db=dicomworklist&AccessionN=9");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(Commands()[0].starts_with("addrecord:dicomworklist|AccessionN,")) << Commands()[0];

  // Another table stays read-only.
  page = Run("mode=saverecord&db=DICOMPatients&PatientID=1");
  EXPECT_NE(page.find("<H2>This table is readonly</H2>"), std::string::npos);
  EXPECT_TRUE(Commands().empty());
}

// The edit form asks for one row, one input per column with its value quoted; its hidden
// condition is kept whole.
TEST_F(PageCommands, EditFormKeepsTheCondition) {
  Configure("WEBReadOnly = 0\n");
  const std::string page = Run("mode=editrecord&db=DICOMWorkList&query=AccessionN+%3D+%27123%27");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(Commands()[0].starts_with("query2:DICOMWorkList|AccessionN,PatientID,"));
  EXPECT_NE(Commands()[0].find("|AccessionN = '123'|<TR><TD>AccessionN<TD><INPUT NAME=AccessionN "
                               "TYPE=Text VALUE='%s'></TR>"),
            std::string::npos);
  EXPECT_TRUE(Commands()[0].ends_with("VALUE='%s'></TR>|1"));
  EXPECT_NE(page.find("<INPUT NAME=query   TYPE=HIDDEN VALUE='AccessionN = &#39;123&#39;'>"),
            std::string::npos);
  EXPECT_NE(page.find("<INPUT TYPE=HIDDEN NAME=mode  VALUE=saverecord>"), std::string::npos);
}

// The destinations: every map title but wildcards and the source; the move names the object.
TEST_F(PageCommands, MovingAStudy) {
  Configure("");
  answers_ = {{"get_amap:0,", "PEER"},
              {"get_amap:1,", "ANY*"},
              {"get_amap:2,", std::string("SELF\0", 5)},
              {"get_amap:3,", "O'X"}};
  std::string page = Run("mode=studymover&study=P+1:1.2&source=SELF");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"get_amap:0,%s", "get_amap:1,%s", "get_amap:2,%s",
                                                  "get_amap:3,%s", "get_amap:4,%s"}));
  EXPECT_NE(page.find("<TR><TD>SELF<TD><A HREF=tarvo.cgi?port=5678&address=127.0.0.1&mode="
                      "movestudy&study=P%201:1.2&source=SELF&dest=PEER>PEER</A></TR>"),
            std::string::npos);
  EXPECT_NE(page.find("dest=O%27X>O&#39;X</A>"), std::string::npos);
  EXPECT_EQ(page.find("ANY"), std::string::npos);
  EXPECT_EQ(page.find("dest=SELF"), std::string::npos);
  EXPECT_EQ(page.find("Zip file"), std::string::npos);  // only for the source (local)

  answers_ = {{"moveseries:", "0"}, {"movestudy:", "1 Move failed from (local) to PEER"}};
  page = Run("mode=moveseries&series=P:1.3&study=P:1.2&dest=PEER");
  EXPECT_EQ(Commands(), std::vector<std::string>{"moveseries:(local),PEER,P:1.3,1.2"});
  EXPECT_NE(page.find("moveseries:(local),PEER,P:1.3,1.2\n<BR>\nDone P:1.3\n"), std::string::npos);
  // "Done" only for a move the server answered as done.
  page = Run("mode=movestudy&study=P:1.2&dest=PEER");
  EXPECT_NE(page.find("<BR>\nFailed: 1 Move failed from (local) to PEER\n"), std::string::npos);
  EXPECT_EQ(page.find("Done"), std::string::npos);
  page = Run("mode=movestudy&dest=PEER");
  EXPECT_NE(page.find("Nothing sent: no study is named"), std::string::npos);
}

// The confirmation form carries the object as requested, so the deletion it asks for reads back
// that very value (a blank stays a blank); the deletion page says "Done" only for a deletion the
// server answered as done.
TEST_F(PageCommands, DeletingAStudy) {
  Configure("WEBReadOnly = 0\n");
  std::string page = Run("mode=studydeleter&study=P+1:1.2");
  EXPECT_NE(page.find("<INPUT NAME=study   TYPE=HIDDEN VALUE='P 1:1.2'>"), std::string::npos);
  EXPECT_TRUE(Commands().empty());

  answers_ = {{"deletestudy:", "0"}, {"deleteseries:", "1"}};
  page = Run("mode=deletestudy&study=P+1:1.2");
  EXPECT_EQ(Commands(), std::vector<std::string>{"deletestudy:P 1:1.2"});
  EXPECT_NE(page.find("deletestudy:P 1:1.2\n<BR>\nDone\n"), std::string::npos);
  page = Run("mode=deleteseries&series=P+1:1.3");
  EXPECT_NE(page.find("<BR>\nFailed: the server did not do it (see its log)\n"), std::string::npos);
  EXPECT_EQ(page.find("Done"), std::string::npos);
  answers_.clear();  // no answer at all
  page = Run("mode=deletestudy&study=P+1:1.2");
  EXPECT_NE(page.find("Failed: the server gave no answer"), std::string::npos);
}

// A request value in a "--" line's Lua command stays a value: escaped inside a string, a string
// of its own in code; where it cannot be either, and where it would name the command, nothing
// is sent.
TEST_F(PageCommands, RequestValuesInLuaCommandsStayValues) {
  Configure("",
            "[luapage]\nline0 = --lua:return f('%dest%')\nline1 = --lua:return f(%dest%)\n"
            "line2 = --lua:x = 1 -- %dest%\nline3 = --lua:return [[%dest%]]\n"
            "line4 = --%dest%\nline5 = --get_param:%dest%\n");
  Run("mode=luapage&dest=a%27)+os.execute(%27touch+F%27)+--");
  const std::string body = "a\\039\\041 os.execute\\040\\039touch F\\039\\041 --";
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "lua:return f('" + body + "')", "lua:return f(\"" + body + "\")",
                "lua:x = 1 -- \"" + body + "\"", "get_param:a') os.execute('touch F') --"}));
  // In a comment a value opens no long comment whose end would let code follow; a digit after
  // an escape stays a digit of its own.
  Run("mode=luapage&dest=%5B%5B%5D%5Dos.exit()");
  EXPECT_EQ(Commands()[2], "lua:x = 1 -- \"\\091\\091\\093\\093os.exit\\040\\041\"");
  Run("mode=luapage&dest=x%3D1");
  EXPECT_EQ(Commands()[0], "lua:return f('x\\0611')");
  Run("mode=luapage&dest=x");
  EXPECT_EQ(Commands().size(), 4u);  // the same lines dropped, whatever the value
  EXPECT_EQ(Commands()[0], "lua:return f('x')");
}

std::string Multipart(const std::string& fields, const std::string& file_name) {
  const std::string b = "-----------------------------4711";
  return b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nattachfile\r\n" + fields +
         b + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\nDICM-bytes\r\n" + b + "--\r\n";
}

// An upload goes with its contents from memory; attachfile only names a [scripts] entry, and no
// temporary file stays.
TEST_F(PageCommands, UploadsAndAttachedScripts) {
  Configure("", "[scripts]\nnewpatient = set 0010,0020 to \"NEW\"\n");
  const std::string b = "-----------------------------4711";
  const auto script = [&](const std::string& name) {
    return b + "\r\nContent-Disposition: form-data; name=\"script\"\r\n\r\n" + name + "\r\n";
  };
  for (const std::string name : {"system touch F", "", "lua:os.exit(1)"}) {
    Run("", Multipart(script(name), "a.dcm"));
    EXPECT_TRUE(sent_.empty()) << name;
  }
  const std::string page = Run("", Multipart(script("newpatient"), "a.x,system touch F"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].command.starts_with("attachfile:" + scratch_.File("tmp") + "/"));
  EXPECT_TRUE(sent_[0].command.ends_with(".xsystemtouchF,newpatient")) << sent_[0].command;
  EXPECT_EQ(sent_[0].upload, "DICM-bytes");
  EXPECT_NE(page.find("</BODY>\nUploaded and scripted processed file:\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
}

}  // namespace
}  // namespace tarvo::web
