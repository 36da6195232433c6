/*
 * Keeps one process-wide text behind a mutex; writers replace it and readers take a copy.
 */
#include "runtime/status_string.h"

#include <mutex>

namespace tarvo {
namespace {

std::mutex& Lock() {
  static auto* lock = new std::mutex;  // outlives the static destructors
  return *lock;
}

std::string& Text() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

void SetStatusString(std::string_view text) {
  std::lock_guard hold(Lock());
  // substr clamps to the text's length: 300 characters keep their first 255, shorter texts stay
  // whole.
  Text().assign(text.substr(0, kStatusStringLength));
}

std::string StatusString() {
  std::lock_guard hold(Lock());
  return Text();
}

}  // namespace tarvo
