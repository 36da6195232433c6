#include "convert/statement_util.h"

#include <map>
#include <mutex>

#include "codec/recompress.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"

namespace tarvo::convert {

void RefuseMadeByValue(const RunContext& ctx, const Statement& s) {
  ConsoleSink.Write("*** " + ctx.Prefix() +
                    ": statement made by a macro value not run: " + LogText(s.expanded) + "\n");
}

bool ProgramFromValue(const RunContext& ctx, const Statement& s, std::string_view words) {
  if (!HasValueMacro(FirstWord(words))) return false;
  RefuseMadeByValue(ctx, s);
  return true;
}

bool ConverterCodeFromValue(const RunContext& ctx, const Statement& s,
                            std::string_view written_code, std::string_view code) {
  if (!codec::RunsConverter(code) || !HasValueMacro(written_code)) return false;
  RefuseMadeByValue(ctx, s);
  return true;
}

std::optional<std::string> ReadConverterFile(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string path = NativePath(name);
  const auto identity = platform::GetFileIdentity(path);
  if (!identity) return std::nullopt;
  struct Cached {
    platform::FileIdentity identity;
    std::string text;
  };
  static std::mutex lock;
  static std::map<std::string, Cached, std::less<>> cache;
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = cache.find(path);
    if (found != cache.end() && found->second.identity == *identity) return found->second.text;
  }
  auto text = platform::ReadTextFile(path);
  if (!text) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock);
  if (cache.size() > 256) cache.clear();
  cache[path] = {*identity, *text};
  return text;
}

bool SplitAtTo(std::string_view text, std::string_view& before, std::string_view& after) {
  std::size_t at = text.find(" to ");
  if (at == std::string_view::npos) at = text.find(" TO ");
  if (at == std::string_view::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + 4);
  return true;
}

}  // namespace tarvo::convert
