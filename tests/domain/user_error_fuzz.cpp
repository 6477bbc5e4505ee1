// Fuzz target for DecodeUserError and the message formatter: outside text must
// never crash them nor make a message longer than its bound, and a decoded
// user error must survive being written out and read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/core/domain/user_error.h"

using qd::domain::DecodeUserError;
using qd::domain::kMaxMessageSize;
using qd::domain::Message;

namespace {

void checkBound(const std::string &formed) {
  if (formed.size() > kMaxMessageSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // Any text may arrive as a format from the daemon.
  checkBound(Message{text, {"arg", "second \xff arg"}}.String());

  const auto error = DecodeUserError(text);
  if (!error) return 0;
  if (error->Format.empty()) std::abort();
  checkBound(error->Error());

  nlohmann::json json = {{"format", error->Format}};
  if (!error->Args.empty()) json["args"] = error->Args;
  const auto again = DecodeUserError("quorvel-usererr:" + json.dump());
  if (!again || again->Format != error->Format || again->Args != error->Args) std::abort();
  return 0;
}
