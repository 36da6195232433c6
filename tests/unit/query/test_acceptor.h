// A DICOM acceptor for tests: associations on a free loopback port, each
// command handed to the test's service classes.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/socket.h"

namespace tarvo::query_test {

// Serves associations on a free loopback port until stopped: every command
// goes to `serve` (false ends the association).
class TestAcceptor {
 public:
  using Serve = std::function<bool(ExtendedPDU_Service& pdu, DICOMCommandObject& command)>;
  explicit TestAcceptor(Serve serve) : serve_(std::move(serve)) {
    auto socket = platform::ListenTcp("0", 1, "127.0.0.1");
    port_ = socket ? std::to_string(socket->LocalPort()) : "0";
  }
  ~TestAcceptor() { Stop(); }
  // Listens at once (so that peers can connect as soon as this returns) and
  // serves on a thread of its own.
  void Start() {
    Socket listener;
    if (listener.Listen(port_.c_str())) listening_ = listener.ReleaseListenSocket();
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // Wake the accept with one last association.
    {
      PDU_Service wake;
      wake.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
      wake.AddAbstractSyntax(UID("1.2.840.10008.1.1"));
      wake.Connect("127.0.0.1", port_.c_str());
    }
    thread_.join();
  }
  const std::string& port() const { return port_; }

 private:
  void Run() {
    int listening = listening_;
    if (listening < 0) return;
    while (!stop_) {
      ExtendedPDU_Service pdu;
      pdu.AttachRTC(&GlobalDictionary, false);
      const int accepted = pdu.Listen(listening);
      if (accepted <= 0) return;
      listening = accepted;
      if (stop_) {
        pdu.Link.Close();
        break;
      }
      while (true) {
        DICOMCommandObject command;
        if (!pdu.Read(&command) || !serve_(pdu, command)) break;
      }
    }
    if (listening > 0) {
      ExtendedPDU_Service closer;
      closer.Link.AdoptListenSocket(listening);
    }
  }
  Serve serve_;
  int listening_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvo::query_test
