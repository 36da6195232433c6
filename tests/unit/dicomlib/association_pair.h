// A requester and an acceptor of our own with an association between them on loopback, for
// tests of the message layers.
#pragma once

#include <chrono>
#include <future>
#include <initializer_list>
#include <string>

#include "dicomlib/net/checked_pdu_service.h"
#include "platform/socket.h"

namespace tarvo {

// A requester and an acceptor with an association between them.
struct Pair {
  explicit Pair(std::initializer_list<const char*> abstracts) {
    auto listener = platform::ListenTcp("0", 4, "127.0.0.1");
    const std::string port = std::to_string(listener->LocalPort());
    auto accepted = std::async(std::launch::async, [&] {
      auto s = listener->Accept(std::chrono::milliseconds(5000));
      return s && scp.Multiplex(s->Release());
    });
    scu.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
    for (const char* a : abstracts) scu.AddAbstractSyntax(UID(a));
    connected = scu.Connect("127.0.0.1", port.c_str()) && accepted.get();
    scu.SetTimeOut(5);
    scp.SetTimeOut(5);
  }
  // Releases in order: the acceptor answers the requester's release.
  ~Pair() {
    auto released = std::async(std::launch::async, [&] {
      DICOMCommandObject none;
      return scp.Read(&none);
    });
    scu.Close();
    released.get();
    scp.Link.Close();
  }
  CheckedPDU_Service scp;
  PDU_Service scu;
  bool connected = false;
};

}  // namespace tarvo
