// The commands that the image pages and WADO requests send for a request, and the ones they
// refuse to send, with the server replaced by a recorder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ini.h"
#include "web/cgi_main.h"
#include "web/stream_answer.h"

namespace tarvo::web {
namespace {

namespace fs = std::filesystem;

// Each test runs a whole CGI request in this process: Serve fills a CgiEnvironment, RunCgiRequest
// writes its page to a temporary file, and the ask_server callback stands in for the server by
// noting each command and its target. A test steers the next request through the member variables
// below, which keep their values until it sets them again.
class ImagePages : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    // The process id keeps test processes that run at the same time out of each other's dicom.ini.
    folder_ = fs::temp_directory_path() / ("tarvo-image-pages-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "dicom.ini") << "[sscscp]\nMyACRNema = TARVO\nTCPPort = 5678\n"
                                            "WebServerFor = 127.0.0.9\n"
                                            "WEBMAG0Address = http://h/m%20\n"
                                            "[wadoservers]\nbridge = BRIDGE\n";
  }
  void TearDown() override {
    // Going back comes first, so the process does not stand in the folder while it is removed.
    fs::current_path(saved_);
    fs::remove_all(folder_);
  }

  // Serves `query`; the page written, with the commands sent and their targets recorded.
  std::string Serve(const std::string& query, std::string answer = "ANSWER") {
    // Both lists are emptied here, so after a call they describe that request alone; a test that
    // wants an earlier command must look before it calls Serve again.
    sent_.clear();
    targets_.clear();
    CgiEnvironment env;
    env.extension = ".cgi";
    // The program's path lies in the folder that holds dicom.ini, and its file name is the
    // tarvo.cgi that the links in the pages are expected to carry.
    env.program = (folder_ / "tarvo.cgi").string();
    env.query = query;
    env.server_name = server_name_;
    env.server_port = server_port_;
    env.https = https_;
    env.input = nullptr;
    env.output = std::tmpfile();
    // The callback captures by reference, which holds because RunCgiRequest uses it while this
    // call's locals are still alive. The command is recorded before the refusal is looked at, so
    // refused commands are counted too.
    env.ask_server = [&](const ServerRequest& request) -> std::optional<std::string> {
      sent_.emplace_back(request.command);
      targets_.push_back(std::string(request.address) + ":" + std::string(request.port));
      if (refusal_) {
        // The caller may leave the refusal pointer null when it has no use for the reason, so it
        // is tested before the write.
        if (request.refusal) *request.refusal = *refusal_;
        return std::nullopt;
      }
      return answer;
    };
    // The exit code is expected to be 0 for every request, including those that send no command
    // and those the server refuses.
    EXPECT_EQ(RunCgiRequest(env), 0);
    std::string page;
    // The same stream was just written, so it must be repositioned before it can be read.
    std::rewind(env.output);
    char block[4096];
    // Reading by byte count keeps zero bytes in the page, where a string read would stop at the
    // first; a count of 0 ends the loop.
    while (const std::size_t got = std::fread(block, 1, sizeof block, env.output))
      page.append(block, got);
    std::fclose(env.output);
    return page;
  }

  fs::path saved_, folder_;
  std::vector<std::string> sent_, targets_;
  // These are handed over as bare pointers, so whatever a test assigns must outlive its calls of
  // Serve. Null stands for a variable that the web server did not set.
  const char* server_name_ = "host";
  const char* server_port_ = nullptr;
  const char* https_ = nullptr;
  std::optional<std::string> refusal_;  // set: the server answers nothing and says this
};

TEST_F(ImagePages, StreamingModesSendOneCommandAndPassItsAnswer) {
  struct Case {
    std::string query, command;
  };
  // Values are decoded before they enter a command: P%201 becomes "P 1", and P:1:1.2 splits at its
  // last colon into patient P:1 and study 1.2. The list commands carry a format, so a literal
  // percent sign is doubled: dsize=5%25s decodes to 5%s, is encoded again for the link as 5%25s,
  // and ends as 5%%25s.
  const Case cases[] = {
      {"mode=slice&slice=P%201:1.2.3", "convert_to_bmp:P 1:1.2.3,512,cgi,0/0"},
      {"mode=slice&slice=P:1.2.3&graphic=jpg&size=48&lw=40/400/2",
       "convert_to_jpg:P:1.2.3,48,cgi,40/400/2"},
      {"mode=dicom&slice=P:1.2.3", "convert_to_dicom:P:1.2.3,0,n4"},
      {"mode=dicom&slice=P:1.2.3&dsize=256&compress=j2", "convert_to_dicom:P:1.2.3,256,j2"},
      {"mode=zipstudy&study=P:1:1.2", "export:P:1,1.2,,,cgi,call zip.cq"},
      {"mode=zipseries&series=P:1.2", "export:P,,1.2,,cgi,call zip.cq"},
      {"mode=imagelistfiles&series=P:1.2", "imagelister:local|P|1.2|%s|cgi"},
      {"mode=imagelisthttp&series=P:1.2", "imagelister:local|P|1.2|@http://h/m%%20/%0.0s%s*|cgi"},
      {"mode=imagelisturls&series=P:1.2&dsize=5%25s&port=9&address=a",
       "imagelister:local|P|1.2|:http://host/cgi-bin/tarvo.cgi?port=9&address=a&mode=dicom&"
       "slice=%s:%s&dsize=5%%25s&compress=n4&dum=.dcm|cgi"},
  };
  // A list's answer passes under the program's own header; for the other modes it is not what
  // they asked for, so nothing of it does.
  const std::string list = "Content-type: text/plain\nSet-Cookie: a=b\n\nL\n";
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(c.query, list), c.command.starts_with("imagelister:")
                                        ? "Content-type: text/plain\n\nL\n"
                                        : MisfitResponse())
        << c.query;
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(sent_.size(), 1u) << c.query;
    EXPECT_EQ(sent_[0], c.command) << c.query;
  }
  // The request aims them at another server.
  Serve("mode=dicom&slice=P:1.2&port=11&address=10.0.0.1");
  EXPECT_EQ(targets_, std::vector<std::string>{"10.0.0.1:11"});
}

// Without WEBScriptAddress and WEBMAG0Address, the lists link back to the site the request came
// to, port and scheme included; a Host value that is no host name stays out of the links.
TEST_F(ImagePages, ListLinksPointBackToTheRequestsOwnSite) {
  // Opening the file again truncates it, which drops the WEBMAG0Address that SetUp wrote.
  std::ofstream(folder_ / "dicom.ini") << "[sscscp]\nMyACRNema = TARVO\nTCPPort = 5678\n";
  const struct {
    const char *name, *port, *https, *site;
  } cases[] = {
      {"127.0.0.1", "8081", nullptr, "http://127.0.0.1:8081"},
      {"pacs.example", "80", nullptr, "http://pacs.example"},
      {"pacs.example", "443", "on", "https://pacs.example"},
      {"pacs.example", "8443", "on", "https://pacs.example:8443"},
      {"pacs.example", "80", "off", "http://pacs.example"},
      {"::1", "8081", nullptr, "http://[::1]:8081"},
      {"evil\"><script>", "8081", nullptr, "http://"},
      {"host", "80x", nullptr, "http://host"},
  };
  // A port shows in the link only when it differs from the scheme's default: 80 is dropped for
  // http and 443 for https, while 8443 stays. HTTPS set to "off" counts as http, an IPv6 address
  // gains brackets, and 80x, not being a number, is left out.
  for (const auto& c : cases) {
    server_name_ = c.name;
    server_port_ = c.port;
    https_ = c.https;
    // Without the reset, a case could still be served from the values read before the rewrite.
    ResetIniCache();  // the file changed within the second
    Serve("mode=imagelisthttp&series=P:1.2");
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    EXPECT_EQ(sent_[0], "imagelister:local|P|1.2|@" + std::string(c.site) + "/mag0/%0.0s%s*|cgi")
        << c.name;
    // The second list links to the program rather than to the image folder, so the site is checked
    // in both kinds of link.
    Serve("mode=imagelisturls&series=P:1.2");
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    EXPECT_TRUE(sent_[0].starts_with("imagelister:local|P|1.2|:" + std::string(c.site) +
                                     "/cgi-bin/tarvo.cgi?"))
        << sent_[0];
  }
}

// A streaming request that the server answers with nothing gets the server's reason as text,
// in place of the web server's bare error for a program that wrote nothing.
TEST_F(ImagePages, NothingToStreamSaysWhy) {
  refusal_ = "***GUI could not find file: MAG0 P\\x.dcm (no file at /d/P/x.dcm)\n";
  const std::string page = Serve("mode=slice&slice=P:1.2.3");
  EXPECT_EQ(page,
            "Status: 404 Not Found\nContent-type: text/plain\nX-Content-Type-Options: nosniff\n\n"
            "***GUI could not find file: MAG0 P\\x.dcm (no file at /d/P/x.dcm)\n");
  // An empty reason is still a refusal, since the optional holds a value; the page then falls back
  // to a sentence of its own.
  refusal_ = "";
  EXPECT_NE(Serve("mode=dicom&slice=P:1.2.3").find("\n\nThe server sent nothing for this request."),
            std::string::npos);
}

TEST_F(ImagePages, ValuesThatWouldChangeACommandSendNothing) {
  // A DICOM UID has at most 64 characters, so 65 digits is the shortest one that is too long.
  const std::string long_uid(65, '1');
  // The values hold characters that have a meaning in a command, such as the comma, the bar, the
  // backslash and control characters, or name a file path, a wildcard, an empty key or an unknown
  // format.
  const std::string queries[] = {
      "mode=slice&slice=P:1.2,1,/tmp/F",
      "mode=slice&slice=P:1.2&size=1,/tmp/F",
      "mode=slice&slice=P:1.2&lw=0/0,x",
      "mode=slice&slice=P:1.2&graphic=dicom:x",
      "mode=slice&slice=P:1.2&graphic=b%0Amp",
      "mode=slice&slice=/tmp/x.dcm",
      "mode=dicom&slice=a\\b\\c",
      "mode=dicom&slice=P:1.2&compress=un,x",
      "mode=dicom&slice=P:1.2&dsize=0|x",
      "mode=dicom&slice=P:1.2%09",
      "mode=zipstudy&study=P:1.2,,,x",
      "mode=zipseries&series=P:1.2|x",
      "mode=zipseries&series=1.2",
      "mode=zipstudy&study=*:*",
      "mode=zipstudy&study=:",
      "mode=zipseries&series=P:%20",
      "mode=zipseries&series=P:1.2%5C1.3",
      "mode=slice&slice=../secret.dcm",
      "mode=dicom&slice=P:",
      "mode=slice&slice=P:1.2&graphic=png",
      "mode=imagelistfiles&series=P|x:1.2",
      "mode=imagelisturls&series=P:1.2&compress=n4|x",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=/etc/passwd&contentType=text/plain",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4a&contentType=text/plain",
      "requestType=WADO&studyUID=" + long_uid +
          "&seriesUID=1.3&objectUID=1.4&contentType=text/plain",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4&contentType=text/plain,x",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4&anonymize=x);system%20touch%20F;(",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4&transferSyntax=n4|x",
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4&bridge=A%0D",
  };
  for (const std::string& query : queries) {
    // For these modes a refused value leaves the output wholly empty, without even a header.
    EXPECT_EQ(Serve(query), "") << query;
    EXPECT_TRUE(sent_.empty()) << query << ": " << (sent_.empty() ? "" : sent_[0]);
  }
  // Pages keep their fixed parts.
  const std::string dump = Serve("mode=headerdump&slice=P:1.2,x");
  EXPECT_TRUE(sent_.empty());
  EXPECT_NE(dump.find("<PRE>\n</PRE>\n</BODY>\n"), std::string::npos) << dump;
}

// The UIDs are joined by backslashes and the other fields by commas, so commas inside region and
// annotation turn into slashes.
TEST_F(ImagePages, WadoRequestGoesToTheConfiguredServer) {
  const std::string query =
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&objectUID=1.4&contentType=image/jpeg"
      "&rows=300&columns=2x&region=0.1,0.9,0,1&windowCenter=abc&windowWidth=400&frameNumber=-3"
      "&imageQuality=80.5&transferSyntax=1.2.840.10008.1.2.4.70&anonymize=keep%20dates-1_x.y"
      "&annotation=patient,technique&charset=x&address=10.0.0.1&port=11";
  EXPECT_EQ(Serve(query, "Content-type: image/jpeg\n\nJPEG"), "Content-type: image/jpeg\n\nJPEG");
  ASSERT_EQ(sent_.size(), 1u);
  // Numbers are read up to the first character that does not fit: 2x gives 2, 80.5 gives 80, and
  // abc gives 0. The negative frame number passes as it is.
  EXPECT_EQ(sent_[0],
            "wadorequest:1.2\\1.3\\1.4,0/400/-3/80,300/2,0.1/0.9/0/1,image/jpeg,"
            "1.2.840.10008.1.2.4.70,keep dates-1_x.y,patient/technique,BRIDGE");
  // Unlike the streaming modes, a WADO request cannot choose its server: address and port in the
  // query are ignored.
  EXPECT_EQ(targets_, std::vector<std::string>{"127.0.0.9:5678"});
  // The missing object UID leaves its place empty after the second backslash. An empty bridge
  // parameter overrides the configured BRIDGE, so the last field is empty too.
  Serve(
      "requestType=WADO&studyUID=1.2&seriesUID=1.3&contentType=image/bmp&frameNumber=-4"
      "&anonymize=yes&bridge=");
  EXPECT_EQ(sent_,
            std::vector<std::string>{"wadorequest:1.2\\1.3\\,0/0/-4/0,0/0,,image/bmp,,yes,,"});
  // Only the exact type name makes it a WADO request.
  Serve("requestType=wado&studyUID=1.2&seriesUID=1.3&objectUID=1.4");
  for (const std::string& command : sent_) EXPECT_FALSE(command.starts_with("wadorequest:"));
}

TEST_F(ImagePages, ViewerPages) {
  // The size is present but empty, so dsize supplies the 64 in the image link.
  std::string page = Serve("mode=sliceviewer&slice=P%201:1.2&size=&dsize=64&graphic=gif");
  EXPECT_TRUE(sent_.empty());
  EXPECT_NE(page.find("<A HREF=tarvo.cgi?port=5678&address=127.0.0.9&mode=headerdump&"
                      "slice=P%201:1.2>\n<IMG SRC=tarvo.cgi?port=5678&address=127.0.0.9&mode=slice&"
                      "slice=P%201:1.2&size=64&graphic=gif&lw=0/0>\n</A>\n</BODY>\n"),
            std::string::npos)
      << page;
  // The same kind of input is escaped by where it lands: percent codes in the link, entities in
  // the HEIGHT attribute. The size 1> is no number, so the link carries 0.
  page = Serve("mode=sliceviewer&slice=P:1.2%3E%3Cscript%3E&size=1%3E");
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("slice=P:1.2%3E%3Cscript%3E&size=0&graphic=bmp&lw=0/0 HEIGHT='1&gt;'>"),
            std::string::npos)
      << page;

  // The dump is text: markup in a value is shown, never run.
  page = Serve("mode=headerdump&slice=P:1.2", "(0010,0010) PN <b>x</b>\n");
  EXPECT_EQ(sent_, std::vector<std::string>{"dump_header:P:1.2"});
  EXPECT_NE(page.find("<PRE>\n(0010,0010) PN &lt;b&gt;x&lt;/b&gt;\n</PRE>\n"), std::string::npos)
      << page;

  // The server-side viewer: frame counts, then the options, each in HTML mode.
  page = Serve("mode=serversideviewer&series=P:1.2&size=&graphic=gif&dsize=32",
               std::string("00010\0", 6));
  // The recorder gives both commands the same answer, so the order of the two is checked here
  // rather than in the page.
  EXPECT_EQ(sent_, (std::vector<std::string>{"imagelister:local|P|1.2|$%04d",
                                             "imagelister:local|P|1.2|:<option value=%s:%s>%s"
                                             "</option>"}));
  // The zero byte that evens the answer's length stays out of the script.
  EXPECT_NE(page.find("var frames, nframes ='00010';\n"), std::string::npos) << page;
  EXPECT_NE(page.find("'&dsize=32' +"), std::string::npos);
  // The placeholder comes from the web root, as the logo does.
  EXPECT_NE(page.find("<IMG SRC='http://host/loading.jpg' BORDER=0 HEIGHT='80%25%25'>"),
            std::string::npos);
  EXPECT_NE(page.find("    <option value=gif>no</option>\n    <option value=bmp>yes</option>\n"
                      "    <option value=jpg>jpg</option>\n  </select>"),
            std::string::npos);
  // An unlisted graphic leaves the select element in place but without options.
  page = Serve("mode=serversideviewer&series=P:1.2&graphic=png");
  EXPECT_EQ(page.find("<option value=bmp>"), std::string::npos);
  EXPECT_NE(page.find("<select name=graphic onchange=load()>\n  </select>"), std::string::npos);

  page = Serve("mode=noviewer");
  EXPECT_NE(page.find("<HR>\n<H2>No viewer is installed</H2>\n</OBJECT>\n</BODY>\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo::web
