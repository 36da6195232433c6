// The web program: one request served by the same executable that a web server starts as a
// CGI program. It reads dicom.ini and the table layout, takes its parameters from the request
// and gets every listing and action from a running server through server commands.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

// One server command of a page: where it goes, its text and, for an upload, the bytes sent
// along as the uploaded file.
struct ServerRequest {
  std::string_view address;
  std::string_view port;
  std::string_view command;
  const std::string* upload = nullptr;
  // When given: set to the server's lines about the command's failure, or emptied.
  std::string* refusal = nullptr;
};

// Sends one server command and gives its answer, or nothing when the server does not answer.
using AskServer = std::function<std::optional<std::string>(const ServerRequest&)>;

struct CgiEnvironment {
  std::string extension;  // of the program file as started, with its '.'; may be empty
  std::string program;    // the program path as the web server passed it
  std::string query;      // the request text
  const char* content_length = nullptr;
  // SERVER_NAME, SERVER_PORT and HTTPS as the web server set them: the site a page's absolute
  // links point back to.
  const char* server_name = nullptr;
  const char* server_port = nullptr;
  const char* https = nullptr;
  std::FILE* input = stdin;
  std::FILE* output = stdout;
  AskServer ask_server;  // when empty, no server answers
};

// The command client as a page's way to the server (SendServerCommand at the request's
// address and port, with an empty log text). The commands of one request share one
// association; RunCgiRequest releases it at the end.
std::optional<std::string> AskRunningServer(const ServerRequest& request);

// What scripts reach of the layers above them (lua/upward.h): the server-command client, and
// the page output and parameters of the request being served; outside a request standard
// output and no parameters. Installed once; RunCgiRequest installs it too.
void InstallScriptCalls();

// Serves the request; the exit code (always 0).
int RunCgiRequest(const CgiEnvironment& env);

}  // namespace tarvo::web
