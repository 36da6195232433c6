#pragma once
// The association object that the server and its clients use: SOP list acceptance, the
// compression code that chooses what an outgoing association proposes, the association's own
// script state, its serial number and the converters' value slots.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/net/checked_pdu_service.h"

struct lua_State;

namespace tarvo {

// Closes a script state; installed by the scripting layer at start-up. Without one, an
// association never has a state (nothing creates one), and there is nothing to close.
class ScriptStateCloser {
 public:
  virtual ~ScriptStateCloser() = default;
  virtual void Close(lua_State* state) = 0;
};
// Installs the closer (not owned; null: nothing configured). Returns the previous one.
ScriptStateCloser* SetScriptStateCloser(ScriptStateCloser* closer);

class ExtendedPDU_Service : public CheckedPDU_Service {
 public:
  // Longest compression code kept; longer codes are cut.
  static constexpr std::size_t kMaxCompressionCode = 63;

  explicit ExtendedPDU_Service(const char* sop_list_file = nullptr);
  // Closes the script state first (once, when there is one), then releases the association.
  ~ExtendedPDU_Service() override;

  // The code that decides the transfer syntaxes proposed by the next Connect.
  bool SetRequestedCompressionType(const char* code);
  // Appends the transfer syntaxes of RequestedCompression to a context being proposed.
  bool AddTransferSyntaxes(PresentationContext& context) override;
  // With ProposeEachResult set, every syntax that converting an object to a code that the
  // first context may agree on can produce (JPEG of another precision, lossless JPEG for
  // more than 12 bits, and implicit VR little endian unless the code holds "!"), so that an
  // object can travel in the syntax its pixel data ends up in.
  std::vector<std::string> SeparateTransferSyntaxes() override;

  bool ProposeEachResult = false;

  std::string RequestedCompression;
  std::string AcceptedCompression;
  lua_State* LuaState = nullptr;
  // The association's serial number (0 for the main thread's host), which scripts read as
  // Association.Thread.
  std::int32_t ThreadNumber = 0;
  // The converters' variables x, y and z: text kept from one converter run to the next on this
  // association; absent until a statement first sets one.
  std::optional<std::string> ScriptVarX, ScriptVarY, ScriptVarZ;
  // The variable of index 0 (x), 1 (y) or 2 (z; also any larger index).
  std::optional<std::string>& ScriptVar(std::size_t index) {
    return index == 0 ? ScriptVarX : index == 1 ? ScriptVarY : ScriptVarZ;
  }
};

// The compression code to convert objects of `sop_class` to before sending them on this
// association: for a requested j code, the code of the transfer syntax the peer accepted for
// the class ("ui", "ul", ..., "un" when none); otherwise the requested code itself. Empty when
// the class was not proposed. The result lives in `pdu.AcceptedCompression`.
const char* GetAcceptedCompression(ExtendedPDU_Service& pdu, const UID& sop_class);

// The compression code that the transfer syntax agreed for `sop_class` itself asks for, on an
// association whose peer chose the syntaxes (a C-GET requester): the code of a compressed
// syntax that has one ("j1" ... "jl", "js", "j7"), else "as" (a plain syntax included: the
// sender decodes what such a context cannot carry). Empty when the class has no accepted
// context. The result lives in `pdu.AcceptedCompression`.
const char* GetCompressionOfContext(ExtendedPDU_Service& pdu, const UID& sop_class);

// The accepted context of `abstract` whose transfer syntax is `syntax`; for a plain syntax any
// accepted plain context, since plain pixels are written in the context's own byte order. 0
// when there is none.
std::uint8_t ContextForSyntax(PDU_Service& pdu, const UID& abstract, std::string_view syntax);

// The transfer syntax that data sets of `abstract` are encoded in on this association: as the
// encoder chooses it, the accepted context whose transfer syntax stands first in the codec's
// table. An empty UID when the class has no accepted context.
UID SendingTransferSyntax(PDU_Service& pdu, const UID& abstract);

}  // namespace tarvo
