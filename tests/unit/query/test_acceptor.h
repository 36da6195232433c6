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
  // Listens at once, on a port the system picks, and keeps that socket: the port
  // is this acceptor's from here on, so no other process can take it before the
  // peers connect.
  explicit TestAcceptor(Serve serve) : serve_(std::move(serve)) {
    if (auto socket = platform::ListenTcp("0", 128, "127.0.0.1")) listener_ = std::move(*socket);
    port_ = std::to_string(listener_.valid() ? listener_.LocalPort() : 0);
  }
  ~TestAcceptor() { Stop(); }
  TestAcceptor(const TestAcceptor&) = delete;
  TestAcceptor& operator=(const TestAcceptor&) = delete;
  // Serves on a thread of its own, which owns the listening socket from now on.
  void Start() {
    const int listening = listener_.valid() ? listener_.Release() : -1;
    thread_ = std::thread([this, listening] { Run(listening); });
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
  void Run(int listening) {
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
  platform::Socket listener_;  // until Start
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvo::query_test
