// Fuzz target for the decoding of the system daemon's replies: a text that
// arrives as a ListVMs or GetVM reply, or as the message of an error reply,
// must never crash the client. A list that decodes reads back the same when
// written out again; an error text is either a user error, formed within its
// bound, or kept unchanged. Read as a type and a serialized value, the same
// input stands for a reply body of any signature.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/adapter/daemon/client.h"
#include "internal/adapter/daemon/decode_internal.h"
#include "internal/core/domain/user_error.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void listReply(std::string_view text) {
  using namespace qd::daemon::internal;
  const auto list = DecodeVMList(text);
  if (!list) {
    check(list.error().Text().starts_with("json: "));
    return;
  }
  nlohmann::json again = nlohmann::json::array();
  for (const auto &vm : *list) {
    again.push_back({{"id", vm.id()},
                     {"name", vm.name()},
                     {"owner", vm.owner()},
                     {"config", vm.config()},
                     {"status", vm.status()}});
  }
  const auto reread = DecodeVMList(again.dump());
  check(reread.has_value() && reread->size() == list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto &a = (*list)[i];
    const auto &b = (*reread)[i];
    check(a.id() == b.id() && a.name() == b.name() && a.owner() == b.owner() &&
          a.config() == b.config() && a.status() == b.status());
  }
}

void getReply(std::string_view text) {
  const auto got = qd::daemon::internal::DecodeVMGet(text);
  if (!got.vm) {
    check(got.vm.error().Text().starts_with("json: ") ||
          got.vm.error().Text().starts_with("toml: "));
  }
}

// The input up to its first NUL byte read as a type, the rest as the value
// serialized in it: a reply body of any signature, its data not trusted to
// be well formed.
void replyBody(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string type(input.substr(0, nul));
  if (!g_variant_type_string_is_valid(type.c_str()) ||
      !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
    return;
  }
  const std::string_view serialized = input.substr(nul + 1);
  g_autoptr(GBytes) bytes = g_bytes_new(serialized.data(), serialized.size());
  g_autoptr(GVariant) body = g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, /*trusted=*/FALSE));
  const auto value = qd::daemon::internal::DecodeOneString("ListVMs", body);
  check(value.has_value() == g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")));
}

void errorReply(std::string_view text) {
  const qd::Error error = qd::daemon::internal::MapUserError(qd::Error(std::string(text)));
  if (qd::domain::DecodeUserError(text)) {
    check(error.Text().size() <= qd::domain::kMaxMessageSize);
  } else {
    check(error.Text() == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  listReply(text);
  getReply(text);
  errorReply(text);
  replyBody(text);
  return 0;
}
