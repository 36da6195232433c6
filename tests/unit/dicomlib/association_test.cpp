// Association establishment and message exchange over loopback TCP, against a raw peer that
// sends exactly the bytes a case needs and reads back what we answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "dicomlib/net/pdu_service.h"
#include "net_test_stream.h"
#include "platform/socket.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// DICOM UIDs: the Verification and CT Image Storage SOP classes, then the implicit and explicit
// little-endian transfer syntaxes.
constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr char kCTStorage[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";

// A view, not a copy: the vector must outlive it. A temporary passed inside a Send call lives
// until that call is done.
std::span<const std::byte> AsBytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// Reads one whole PDU from a raw socket: its type and its content after the 6-byte header.
struct RawPDU {
  // Stays -1 unless the whole PDU arrived, so a closed or silent link never looks like a real
  // type.
  int type = -1;
  std::vector<std::uint8_t> content;
};
RawPDU ReadRaw(platform::Socket& s) {
  RawPDU pdu;
  std::vector<std::uint8_t> head(6);
  if (!s.ReceiveExact(std::as_writable_bytes(std::span(head)), 5000ms)) return pdu;
  // The length is big-endian in bytes 2 to 5: 0, 0, 1, 4 means 260 bytes of content.
  const std::uint32_t length = (head[2] << 24) | (head[3] << 16) | (head[4] << 8) | head[5];
  pdu.content.resize(length);
  if (length && !s.ReceiveExact(std::as_writable_bytes(std::span(pdu.content)), 5000ms)) return pdu;
  pdu.type = head[0];
  return pdu;
}

// True when the peer has closed the connection (end of data within a second).
bool PeerClosed(platform::Socket& s) {
  std::byte b;
  // Waits up to two seconds. Silence counts as still open, and so does a byte that arrives, which
  // is consumed here.
  if (s.WaitReadable(2000ms) != platform::WaitResult::kReady) return false;
  return s.Receive(std::span(&b, 1)) <= 0;
}

// Builds a P-DATA-TF PDU with a single PDV. In control, bit 0 marks command data and bit 1 the
// last fragment, so 3 is the end of a command and 2 the end of a data set.
std::vector<std::uint8_t> PDataPDU(int context, int control,
                                   const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> pdu{4, 0};
  // The PDU length covers the PDV's 4-byte length, the context ID and the control byte; the PDV
  // length covers only the last two plus the data. Ten data bytes give 16 and 12.
  PutBE(pdu, data.size() + 6, 4);
  PutBE(pdu, data.size() + 2, 4);
  pdu.push_back(static_cast<std::uint8_t>(context));
  pdu.push_back(static_cast<std::uint8_t>(control));
  pdu.insert(pdu.end(), data.begin(), data.end());
  return pdu;
}

// One implicit little-endian element with a 2-byte value.
std::vector<std::uint8_t> UsElement(int group, int element, int value) {
  return Bytes({group & 0xFF, group >> 8, element & 0xFF, element >> 8, 2, 0, 0, 0, value & 0xFF,
                value >> 8});
}

// Keeps a listening socket on loopback, from which a test takes either the accepted descriptor for
// an acceptor of ours or a raw socket that plays the server.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so parallel runs don't collide.
    auto l = platform::ListenTcp("0", 16, "127.0.0.1");
    ASSERT_TRUE(l);
    listener = std::move(*l);
    port = std::to_string(listener.LocalPort());
  }
  // A raw client connected to an acceptor under test, whose socket descriptor is returned.
  int ConnectRaw(platform::Socket& raw) {
    // Connecting before accepting works on one thread because the system completes the connection
    // in the listener's backlog.
    auto c = platform::ConnectTcp("127.0.0.1", port, 2000ms);
    EXPECT_TRUE(c);
    raw = std::move(*c);
    auto accepted = listener.Accept(2000ms);
    EXPECT_TRUE(accepted);
    // Release gives the descriptor up, so the local socket object doesn't close it on return. The
    // caller has to pass it on, here to Multiplex.
    return accepted->Release();
  }
  // Accepts a request on a raw server: the peer of a requester under test.
  platform::Socket AcceptRaw() {
    auto accepted = listener.Accept(5000ms);
    EXPECT_TRUE(accepted);
    return std::move(*accepted);
  }

  platform::Socket listener;
  std::string port;
};

// Builds an A-ASSOCIATE-RQ: the application context, the proposed contexts in the given order,
// then the user information with the maximum PDU length the peer will receive.
std::vector<std::uint8_t> Request(std::initializer_list<std::vector<std::uint8_t>> contexts,
                                  std::uint32_t max = 16384) {
  std::vector<std::uint8_t> items = UidItem(0x10, "1.2.840.10008.3.1.1.1");
  for (const auto& c : contexts) items.insert(items.end(), c.begin(), c.end());
  auto info = UserInfoItem(Join({MaxLengthItem(max), UidItem(0x52, "1.2.3.4")}));
  items.insert(items.end(), info.begin(), info.end());
  return AssociatePDU(1, items);
}

// The (ID, result, transfer syntax) of each answer in an A-ASSOCIATE-AC's content.
std::vector<PresentationContextAccept> Answers(const std::vector<std::uint8_t>& content) {
  // ReadRaw took the 6-byte header off; it is rebuilt here so that the answer can be parsed as a
  // whole PDU.
  std::vector<std::uint8_t> pdu{2, 0};
  PutBE(pdu, content.size(), 4);
  pdu.insert(pdu.end(), content.begin(), content.end());
  TestStream in(pdu);
  AAssociateAC ac;
  EXPECT_TRUE(ac.Read(in));
  return ac.PresentationContextAccepts;
}

// Context 1 prefers explicit but also offers implicit, context 3 offers only explicit, context 5
// puts an unknown syntax before implicit, and context 7 has nothing usable. The first and third
// are accepted with implicit; the others get result 4, transfer syntaxes not supported.
TEST_F(Loopback, AcceptorChoosesByRequesterOrderAndSkipsUnknownSyntaxes) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  const int fd = ConnectRaw(raw);
  ASSERT_TRUE(raw.Send(AsBytes(Request({
      ContextItem(1, kVerification, {kExplicit, kImplicit}),
      ContextItem(3, kCTStorage, {kExplicit}),
      ContextItem(5, kCTStorage, {"1.2.840.10008.1.2.4.999", kImplicit}),
      ContextItem(7, kCTStorage, {"1.2.840"}),
  }))));
  ASSERT_TRUE(acceptor.Multiplex(fd));
  auto ac = ReadRaw(raw);
  ASSERT_EQ(ac.type, 2);
  auto answers = Answers(ac.content);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].Result, 0);
  EXPECT_EQ(answers[0].TrnSyntax.Text(), kImplicit);  // the base hooks take implicit only
  EXPECT_EQ(answers[1].Result, 4);
  EXPECT_EQ(answers[2].Result, 0);
  EXPECT_EQ(answers[2].TrnSyntax.Text(), kImplicit);
  EXPECT_EQ(answers[3].Result, 4);
  EXPECT_EQ(acceptor.AcceptedContextCount, 2);
  // The peer allows 16384, yet the acceptor keeps to its own smaller limit.
  EXPECT_EQ(acceptor.FragmentLimit, 4096u);
  EXPECT_EQ(acceptor.GetPresentationContextID(UID(kCTStorage)), 3);
}

// The limit is the smaller of 4096 and the peer's maximum. A peer maximum of 0 means unlimited in
// DICOM, so it gives 4096 and not 0.
TEST_F(Loopback, AcceptorNeverExceedsThePeersMaximum) {
  struct Case {
    std::uint32_t peer_max;
    std::uint32_t limit;
  } cases[] = {{4096, 4096}, {131072, 4096}, {1024, 1024}, {0, 4096}};
  for (const auto& c : cases) {
    PDU_Service acceptor;  // destroyed after the raw peer has closed
    platform::Socket raw;
    const int fd = ConnectRaw(raw);
    ASSERT_TRUE(
        raw.Send(AsBytes(Request({ContextItem(1, kVerification, {kImplicit})}, c.peer_max))));
    ASSERT_TRUE(acceptor.Multiplex(fd));
    EXPECT_EQ(acceptor.FragmentLimit, c.limit);
    EXPECT_EQ(ReadRaw(raw).type, 2);
    // A message of 5000 bytes arrives in PDUs no longer than the limit.
    DICOMCommandObject command;
    auto vr = std::make_unique<VR>(0x0009, 0x0010, 5000, true);
    command.Push(std::move(vr));
    ASSERT_TRUE(acceptor.Write(&command, UID(kVerification)));
    std::size_t received = 0;
    // 5008 is the 8-byte element header (tag and length) plus the 5000-byte value.
    while (received < 5008) {
      auto pdu = ReadRaw(raw);
      ASSERT_EQ(pdu.type, 4);
      EXPECT_LE(pdu.content.size(), c.limit);
      // Six bytes of each content are the PDV's own header. A full PDU of 4096 therefore brings
      // 4090 bytes of the message.
      received += pdu.content.size() - 6;
    }
  }
}

TEST_F(Loopback, AcceptorClosesOnAnythingButAWholeRequest) {
  auto cut = Request({ContextItem(1, kVerification, {kImplicit})});
  // The PDU header still announces the full length, so the acceptor goes on waiting for ten bytes
  // that never come.
  cut.resize(cut.size() - 10);
  const std::vector<std::uint8_t> cases[] = {
      Bytes({7, 0, 0, 0, 0, 4, 0, 0, 0, 0}),  // an abort first
      Bytes({0x16, 0x03, 0x01, 0x02, 0x00}),  // noise
      cut,                                    // the link lost inside the request
  };
  for (const auto& bytes : cases) {
    PDU_Service acceptor;  // destroyed after the raw peer has closed
    platform::Socket raw;
    acceptor.SetTimeOut(2);
    const int fd = ConnectRaw(raw);
    ASSERT_TRUE(raw.Send(AsBytes(bytes)));
    // Ends the stream at once; otherwise the short inputs would be noticed only when the
    // two-second time-out runs out.
    raw.Shutdown();
    EXPECT_FALSE(acceptor.Multiplex(fd));
    EXPECT_FALSE(acceptor.Link.Connected);
    // The cut request may have had its contexts read before the link ended, so that case is let
    // off this check.
    EXPECT_TRUE(acceptor.PresentationContexts.empty() || &bytes == &cases[2]);
  }
}

TEST_F(Loopback, AnUnreadableRequestIsAbortedBeforeTheClose) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  acceptor.SetTimeOut(2);
  const int fd = ConnectRaw(raw);
  // A request PDU too short to hold the fixed part of a request.
  ASSERT_TRUE(raw.Send(AsBytes(Bytes({1, 0, 0, 0, 0, 4, 0, 1, 0, 0}))));
  EXPECT_FALSE(acceptor.Multiplex(fd));
  EXPECT_FALSE(acceptor.Link.Connected);
  // Here the announced four bytes did arrive and the link is still up, so the peer can be told
  // with an A-ABORT (type 7).
  EXPECT_EQ(ReadRaw(raw).type, 7);
}

// Each case opens a fresh association, sends its bytes where a message is expected and checks the
// failed read, the state of the link and the PDU that comes back.
TEST_F(Loopback, MessageReadHandlesReleaseNoiseAndBadPDVs) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool connected_after;
    int answer_type;  // the PDU we send back, or -1 for none
  };
  // A C-ECHO request (command field 0x30) whose 0x0800 element, 0x101, says that no data set
  // follows.
  auto command = Join({UsElement(0, 0x0100, 0x30), UsElement(0, 0x0800, 0x101)});
  // A PDV length counts the context ID and the control byte, so it can't be below 2.
  auto short_pdv = Bytes({4, 0, 0, 0, 0, 5, 0, 0, 0, 1, 1});  // a PDV length of 1
  // The PDU's 8 bytes hold the length field and 4 more, but the PDV claims 9.
  auto overlong_pdv = Bytes({4, 0, 0, 0, 0, 8, 0, 0, 0, 9, 1, 3, 0, 0});
  // 0xFFFFFFFE plus the 4 bytes of the length field wraps to 2 in 32 bits, so a check on that sum
  // would let it through.
  auto wrapping_pdv = Bytes({4, 0, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFE, 1, 3, 0, 0});
  auto cut_last_pdv = PDataPDU(1, 3, command);
  cut_last_pdv.resize(cut_last_pdv.size() - 3);
  const Case cases[] = {
      {"release", Bytes({5, 0, 0, 0, 0, 4, 0, 0, 0, 0}), true, 6},
      {"unknown type", Bytes({8, 0, 0, 0, 0, 4, 0, 0, 0, 0}), false, 7},
      {"short PDV", short_pdv, false, 7},
      {"PDV longer than its PDU", overlong_pdv, false, 7},
      {"PDV length that wraps", wrapping_pdv, false, 7},
      {"link lost in the last PDV", cut_last_pdv, false, -1},
      {"rejection mid-association", Bytes({3, 0, 0, 0, 0, 4, 0, 1, 1, 1}), false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PDU_Service acceptor;  // destroyed after the raw peer has closed
    platform::Socket raw;
    acceptor.SetTimeOut(2);
    const int fd = ConnectRaw(raw);
    ASSERT_TRUE(raw.Send(AsBytes(Request({ContextItem(1, kVerification, {kImplicit})}))));
    ASSERT_TRUE(acceptor.Multiplex(fd));
    ASSERT_EQ(ReadRaw(raw).type, 2);
    ASSERT_TRUE(raw.Send(AsBytes(c.bytes)));
    // Only the lost link ends the stream here. In the other cases the connection stays open so
    // that the answer can be read.
    if (c.answer_type == -1) raw.Shutdown();
    DICOMCommandObject object;
    EXPECT_FALSE(acceptor.Read(&object));
    EXPECT_TRUE(object.empty());
    // A release is answered but leaves the link connected on the acceptor's side, while bad input
    // closes it.
    EXPECT_EQ(acceptor.Link.Connected != 0, c.connected_after);
    if (c.answer_type >= 0) {
      EXPECT_EQ(ReadRaw(raw).type, c.answer_type);
    }
  }
}

TEST_F(Loopback, MessagesSpanPDUsAndShareThem) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  const int fd = ConnectRaw(raw);
  ASSERT_TRUE(raw.Send(AsBytes(Request(
      {ContextItem(1, kVerification, {kImplicit}), ContextItem(3, kCTStorage, {kImplicit})}))));
  ASSERT_TRUE(acceptor.Multiplex(fd));
  ASSERT_EQ(ReadRaw(raw).type, 2);
  // 0x102 in element 0x0800 announces a data set. The command is 20 bytes long and is split after
  // 4, between the first element's tag and its length, so no fragment border matches an element
  // border.
  auto command = Join({UsElement(0, 0x0100, 1), UsElement(0, 0x0800, 0x102)});
  auto data = UsElement(0x0028, 0x0010, 512);
  // The command in two PDUs (an empty PDU between them), the last fragment of the command
  // and the data set in one PDU with two PDVs.
  std::vector<std::uint8_t> first(command.begin(), command.begin() + 4);
  std::vector<std::uint8_t> rest(command.begin() + 4, command.end());
  auto both = PDataPDU(3, 3, rest);
  auto second = PDataPDU(3, 2, data);
  // Leaves out the second PDU's 6-byte header, so that only its PDV is added to the first PDU.
  both.insert(both.end(), second.begin() + 6, second.end());
  // Corrects the length for both PDVs. Writing the lowest byte is enough because the total is
  // small: 44 bytes less the header give 38.
  both[5] = static_cast<std::uint8_t>(both.size() - 6);
  ASSERT_TRUE(raw.Send(AsBytes(Join({PDataPDU(3, 1, first), Bytes({4, 0, 0, 0, 0, 0}), both}))));
  DICOMCommandObject got_command;
  ASSERT_TRUE(acceptor.Read(&got_command));
  EXPECT_EQ(got_command.GetUINT16(0x0000, 0x0100), 1);
  EXPECT_EQ(acceptor.MessageContextID, 3);
  DICOMDataObject got_data;
  // This data set came in the PDU that ended the command, so the reader must go on inside the
  // part-read PDU and not wait for a new one.
  ASSERT_TRUE(acceptor.Read(&got_data));
  EXPECT_EQ(got_data.GetUINT16(0x0028, 0x0010), 512);
}

TEST_F(Loopback, LargeDataSetInManyPDUsIsGatheredOnceAndItsValueRestsThere) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  const int fd = ConnectRaw(raw);
  ASSERT_TRUE(raw.Send(AsBytes(Request({ContextItem(3, kCTStorage, {kImplicit})}))));
  ASSERT_TRUE(acceptor.Multiplex(fd));
  ASSERT_EQ(ReadRaw(raw).type, 2);
  // Rows, then 300,000 bytes of pixel data, in PDVs of 16,000 bytes (the last shorter).
  std::vector<std::uint8_t> pixels(300000);
  // The values repeat after 256 bytes, but 16000 is not a multiple of 256. A lost or repeated
  // fragment therefore shifts the pattern and the comparison below fails.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  auto data = UsElement(0x0028, 0x0010, 512);
  // The tag (7FE0,0010) in little-endian order, followed by the 4-byte length.
  for (int b : {0xE0, 0x7F, 0x10, 0x00}) data.push_back(static_cast<std::uint8_t>(b));
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(pixels.size() >> (8 * i)));
  data.insert(data.end(), pixels.begin(), pixels.end());
  std::vector<std::uint8_t> wire;
  // 10 bytes of Rows, 8 of header and 300000 of pixels make 300018: 18 PDVs of 16000 and a last
  // one of 12018, which alone carries the last-fragment bit.
  for (std::size_t at = 0; at < data.size(); at += 16000) {
    const std::size_t end = std::min(data.size(), at + 16000);
    const auto pdu = PDataPDU(3, end == data.size() ? 2 : 0,
                              std::vector<std::uint8_t>(data.begin() + at, data.begin() + end));
    wire.insert(wire.end(), pdu.begin(), pdu.end());
  }
  // Sent from another thread, because this much data may not fit the socket buffers and the send
  // would then block until the acceptor reads.
  auto sender = std::async(std::launch::async, [&] { return raw.Send(AsBytes(wire)); });
  DICOMDataObject got;
  ASSERT_TRUE(acceptor.Read(&got));
  ASSERT_TRUE(sender.get());
  EXPECT_EQ(got.GetUINT16(0x0028, 0x0010), 512);
  const VR* value = got.GetVR(0x7FE0, 0x0010);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->Length, pixels.size());
  EXPECT_EQ(value->ReleaseMemory, 0u);  // resting in the message's block, not copied out
  const auto* bytes = static_cast<const std::uint8_t*>(value->Data);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), bytes));
  // The bytes went to the message's block and none are left over in the buffer.
  EXPECT_EQ(acceptor.MessageBuffer.GetIncomingCount(), 0u);
}

// A command set with one 16-bit element per (element, value).
DICOMCommandObject Command(std::initializer_list<std::pair<int, int>> elements) {
  DICOMCommandObject command;
  for (const auto& [element, value] : elements) {
    auto vr = std::make_unique<VR>(0x0000, element, 2, true);
    // Little-endian: 0x8030 is stored as 0x30, 0x80.
    vr->bytes()[0] = static_cast<std::byte>(value & 0xFF);
    vr->bytes()[1] = static_cast<std::byte>(value >> 8);
    command.Push(std::move(vr));
  }
  return command;
}

TEST_F(Loopback, ACommandWaitsForItsDataSetOrTheNextRead) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  const int fd = ConnectRaw(raw);
  ASSERT_TRUE(raw.Send(AsBytes(Request({ContextItem(1, kVerification, {kImplicit})}))));
  ASSERT_TRUE(acceptor.Multiplex(fd));
  ASSERT_EQ(ReadRaw(raw).type, 2);
  const UID verification(kVerification);
  // A command that announces no data set goes at once.
  auto alone = Command({{0x0100, 0x8030}, {0x0800, 0x0101}});
  ASSERT_TRUE(acceptor.Write(&alone, verification));
  ASSERT_EQ(raw.WaitReadable(2000ms), platform::WaitResult::kReady);
  EXPECT_EQ(ReadRaw(raw).content[5], 3);  // the control header: a command's last fragment
  // One whose data set follows waits for it, and both go out.
  auto pending = Command({{0x0100, 0x8020}, {0x0800, 0x0102}});
  // Write reports success although nothing is on the wire yet, as the time-out on the next line
  // shows.
  ASSERT_TRUE(acceptor.Write(&pending, verification));
  EXPECT_EQ(raw.WaitReadable(200ms), platform::WaitResult::kTimeout);
  DICOMDataObject data;
  auto rows = std::make_unique<VR>(0x0028, 0x0010, 2, true);
  rows->bytes()[0] = std::byte{0x10};
  data.Push(std::move(rows));
  ASSERT_TRUE(acceptor.Write(&data, verification));
  // The held command must come out before its data set; the control bytes 3 and 2 below tell the
  // two apart.
  const RawPDU command_pdu = ReadRaw(raw);
  const RawPDU data_pdu = ReadRaw(raw);
  ASSERT_EQ(command_pdu.type, 4);
  EXPECT_EQ(command_pdu.content[5], 3);
  ASSERT_EQ(data_pdu.type, 4);
  EXPECT_EQ(data_pdu.content[5], 2);
  // A command whose data set never comes still leaves before we wait for the peer.
  auto stranded = Command({{0x0100, 0x8020}, {0x0800, 0x0102}});
  ASSERT_TRUE(acceptor.Write(&stranded, verification));
  // Read blocks until the peer sends something, so it needs its own thread while this one plays
  // the peer.
  auto reader = std::async(std::launch::async, [&] {
    DICOMCommandObject none;
    return acceptor.Read(&none);
  });
  const RawPDU stranded_pdu = ReadRaw(raw);
  EXPECT_EQ(stranded_pdu.type, 4);
  // A release request lets the blocked read return false, and the acceptor answers it with type 6.
  ASSERT_TRUE(raw.Send(AsBytes(Bytes({5, 0, 0, 0, 0, 4, 0, 0, 0, 0}))));
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(ReadRaw(raw).type, 6);
}

TEST_F(Loopback, TimeOutAbortsAndCloses) {
  PDU_Service acceptor;  // destroyed after the raw peer has closed
  platform::Socket raw;
  acceptor.SetTimeOut(1);
  const int fd = ConnectRaw(raw);
  ASSERT_TRUE(raw.Send(AsBytes(Request({ContextItem(1, kVerification, {kImplicit})}))));
  ASSERT_TRUE(acceptor.Multiplex(fd));
  ASSERT_EQ(ReadRaw(raw).type, 2);
  const auto start = std::chrono::steady_clock::now();
  DICOMCommandObject object;
  EXPECT_FALSE(acceptor.Read(&object));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound, a little under the one-second time-out, shows that the read really waited.
  // The wide upper bound leaves room for a slow machine.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 4000ms);
  EXPECT_FALSE(acceptor.Link.Connected);
  EXPECT_EQ(ReadRaw(raw).type, 7);
}

TEST_F(Loopback, RequesterRoundTripWithOurAcceptor) {
  // The acceptor side reports each failed step as text, so the comparison at the end names the
  // step that went wrong. On success it returns the command field it read.
  auto served = std::async(std::launch::async, [&] {
    auto accepted = listener.Accept(5000ms);
    PDU_Service acceptor;
    if (!accepted || !acceptor.Multiplex(accepted->Release())) return std::string("no association");
    DICOMCommandObject command;
    if (!acceptor.Read(&command)) return std::string("no command");
    const auto field = command.GetUINT16(0x0000, 0x0100);
    DICOMCommandObject answer;
    answer.Push(std::make_unique<VR>(0x0000, 0x0100, 2, true));
    answer.GetVR(0x0000, 0x0100)->bytes()[0] = std::byte{0x30};
    answer.GetVR(0x0000, 0x0100)->bytes()[1] = std::byte{0x80};
    if (!acceptor.Write(&answer, UID(kVerification))) return std::string("no answer");
    DICOMCommandObject none;
    // The requester's release makes this read fail while the link stays connected, which the next
    // check uses to tell a release from a lost link.
    if (acceptor.Read(&none)) return std::string("no release");
    if (!acceptor.Link.Connected) return std::string("closed on release");
    return std::to_string(field);
  });
  PDU_Service requester;
  requester.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
  requester.SetCallingAETitle("CALLER");
  requester.SetCalledAETitle("ARCHIVE");
  requester.AddAbstractSyntax(UID(kVerification));
  requester.AddAbstractSyntax(UID(kVerification));  // proposed once
  ASSERT_TRUE(requester.Connect("127.0.0.1", port.c_str()));
  EXPECT_EQ(requester.PresentationContexts.size(), 1u);
  EXPECT_EQ(requester.FragmentLimit, 32768u);
  DICOMCommandObject echo;
  echo.Push(std::make_unique<VR>(0x0000, 0x0100, 2, true));
  // Only the low byte is set. The expected field of 48 (0x30) relies on the other byte being zero.
  echo.GetVR(0x0000, 0x0100)->bytes()[0] = std::byte{0x30};
  ASSERT_TRUE(requester.Write(&echo, UID(kVerification)));
  DICOMCommandObject answer;
  ASSERT_TRUE(requester.Read(&answer));
  EXPECT_EQ(answer.GetUINT16(0x0000, 0x0100), 0x8030);
  // Sends the release the other thread is waiting for, so it has to come before served.get().
  requester.Close();
  EXPECT_EQ(served.get(), "48");
}

TEST_F(Loopback, RequesterFailures) {
  PDU_Service requester;
  EXPECT_FALSE(requester.Connect("127.0.0.1", port.c_str()));  // nothing proposed
  // Context IDs are odd numbers in one byte, 1 to 255, which leaves room for 128 contexts.
  for (int i = 0; i < 129; ++i)
    requester.AddAbstractSyntax(UID(("1.2.3." + std::to_string(i)).c_str()));
  EXPECT_FALSE(requester.Connect("127.0.0.1", port.c_str()));  // more than 128 contexts
  requester.ClearAbstractSyntaxes();
  requester.AddAbstractSyntax(UID(kVerification));
  EXPECT_FALSE(requester.Connect("no-such-host.invalid", port.c_str()));

  // One requester object goes through the cases in turn, so a failed connection must also leave it
  // able to try again.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
  };
  // In the third case the only context is answered with result 3. In the fourth a maximum of 6
  // would be used up by the PDV header, leaving no room for data. The last announces 10 bytes but
  // brings 2.
  const Case cases[] = {
      {"rejection", Bytes({3, 0, 0, 0, 0, 4, 0, 1, 1, 3})},
      {"abort", Bytes({7, 0, 0, 0, 0, 4, 0, 0, 0, 0})},
      {"nothing accepted", AssociatePDU(2, Join({UidItem(0x10, "1.2.840.10008.3.1.1.1"),
                                                 Bytes({0x21, 0, 0, 4, 1, 0, 3, 0})}))},
      {"peer maximum of 6",
       AssociatePDU(2, Join({Bytes({0x21, 0, 0, 4, 1, 0, 0, 0}), UserInfoItem(MaxLengthItem(6))}))},
      {"unreadable answer", Bytes({2, 0, 0, 0, 0, 10, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer reads the request first, answers, then holds its socket until the requester closes
    // or two seconds pass. The result of that wait is ignored.
    auto peer = std::async(std::launch::async, [&] {
      auto s = AcceptRaw();
      ReadRaw(s);
      (void)s.Send(AsBytes(c.answer));
      s.Shutdown();
      return PeerClosed(s) || true;
    });
    EXPECT_FALSE(requester.Connect("127.0.0.1", port.c_str()));
    EXPECT_FALSE(requester.Link.Connected);
    peer.get();
  }
  // The reason comes from the first case's rejection, and the later failures leave it alone.
  EXPECT_EQ(requester.AAssociateRJ::Reason, 3);
}

// Each PDU's length includes 6 bytes of PDV header, so a limit of 4096 carries 4090 message bytes.
// 10000 bytes split into 4090, 4090 and 1820, hence a last length of 1826; 4091 bytes leave one
// over, hence 7. The last-fragment bit is added to the final PDU only.
TEST(PDataTF, FragmentsAtTheLimit) {
  struct Case {
    std::size_t size;
    std::uint32_t limit;
    int control;
    std::vector<std::uint32_t> lengths;
    std::vector<int> controls;
  } cases[] = {
      {10000, 4096, 1, {4096, 4096, 1826}, {1, 1, 3}},
      {10000, 4096, 0, {4096, 4096, 1826}, {0, 0, 2}},
      {4090, 4096, 1, {4096}, {3}},
      {4091, 4096, 1, {4096, 7}, {1, 3}},
      {0, 4096, 1, {6}, {3}},  // an empty message still ends
  };
  for (const auto& c : cases) {
    TestStream out;
    PDataTF pdata;
    pdata.FragmentLimit = c.limit;
    pdata.MessageContextID = 5;
    pdata.MessageControlHeader = static_cast<std::uint8_t>(c.control);
    pdata.Length = 77;  // a part-read PDU of the reader stays as it was
    std::vector<std::uint8_t> message(c.size, 0xAB);
    // The message is passed in two pieces cut at a third of its size, so a fragment has to run
    // across the border between them.
    std::vector<std::uint8_t> first(message.begin(), message.begin() + c.size / 3);
    std::vector<std::uint8_t> second(message.begin() + c.size / 3, message.end());
    ASSERT_TRUE(pdata.Write(out, {first, second}));
    EXPECT_EQ(pdata.Length, 77u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      // Makes sure the 12 header bytes of this PDU are there before they are read.
      ASSERT_LT(at + 12, out.sent.size() + 1);
      const std::uint32_t length = (out.sent[at + 2] << 24) | (out.sent[at + 3] << 16) |
                                   (out.sent[at + 4] << 8) | out.sent[at + 5];
      EXPECT_EQ(length, c.lengths[i]);
      EXPECT_EQ(out.sent[at + 10], 5);
      EXPECT_EQ(out.sent[at + 11], c.controls[i]);
      at += 6 + length;
    }
    // The walk must end exactly at the last byte, so an extra PDU would be noticed.
    EXPECT_EQ(at, out.sent.size());
    EXPECT_LE(out.sends, 1);  // all PDUs in one send
  }
  TestStream out;
  PDataTF tiny;
  tiny.FragmentLimit = 6;
  std::vector<std::uint8_t> one{1};
  // A limit of 6 has no room for even one data byte. The write must fail before anything is sent,
  // since it could never finish.
  EXPECT_FALSE(tiny.Write(out, {one}));
  EXPECT_TRUE(out.sent.empty());
}

}  // namespace

namespace {

TEST(ListeningEntryPoints, BadPeerDoesNotEndTheListening) {
  auto l = platform::ListenTcp("0", 16, "127.0.0.1");
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->LocalPort());
  const int listen_fd = l->Release();
  // The noisy peer connects first, so it is ahead in the queue and the listener has to get past it
  // to reach the good one.
  auto peers = std::async(std::launch::async, [&] {
    auto noisy = platform::ConnectTcp("127.0.0.1", port, 2000ms);
    (void)noisy->Send(AsBytes(Bytes({0x47, 0x45, 0x54, 0x20, 0x2F, 0x20})));  // "GET / "
    noisy->Shutdown();
    auto good = platform::ConnectTcp("127.0.0.1", port, 2000ms);
    (void)good->Send(AsBytes(Request({ContextItem(1, kVerification, {kImplicit})})));
    return ReadRaw(*good).type;
  });
  PDU_Service acceptor;
  acceptor.SetTimeOut(2);
  const int returned = acceptor.Listen(listen_fd);
  EXPECT_EQ(returned, listen_fd);  // handed back once an association was accepted
  EXPECT_TRUE(acceptor.Link.Connected);
  EXPECT_EQ(peers.get(), 2);
  acceptor.Link.Close();
  // The caller owns the returned descriptor again; wrapping it in a socket object closes it.
  platform::Socket(platform::UniqueFd(returned)).Close();
}

}  // namespace

namespace {

TEST(SocketNames, ResolvedProperlyOrNotAtAll) {
  Socket s;
  EXPECT_EQ(s.GetPort("104"), 104);
  EXPECT_EQ(s.GetPort("no-such-service-here"), 0);
  EXPECT_EQ(s.GetHostAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_FALSE(s.GetHostAddress("localhost").empty());
  // A leading digit and a dot don't make it an address. The .invalid domain is reserved and never
  // resolves.
  EXPECT_EQ(s.GetHostAddress("3d.invalid"), "");  // a name with a dot is still a name
  // A DNS label holds at most 63 characters, so 200 can't be a host name.
  EXPECT_EQ(s.GetHostAddress(std::string(200, 'a').c_str()), "");
  s.SetTimeOut(1);
  EXPECT_FALSE(s.Open("3d.invalid", "104"));
  EXPECT_EQ(s.Receive(nullptr, 0), -1);  // not connected: no platform call
}

}  // namespace

}  // namespace tarvo
