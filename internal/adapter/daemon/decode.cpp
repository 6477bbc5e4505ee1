/*
 * Turns the daemon's replies into typed results in two stages: DecodeOneString takes the text out
 * of the D-Bus body, then DecodeVMList or DecodeVMGet parses it as JSON. Failures come back as
 * values, with JSON exceptions caught at the parse. Nothing here keeps state between calls.
 * MapUserError stands apart: the client applies it to errors up to the first stage, not to JSON
 * errors.
 */
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/adapter/daemon/decode_internal.h"
#include "internal/common/gref.h"
#include "internal/core/domain/user_error.h"
#include "internal/vmconfig/from_toml.h"

namespace qd::daemon::internal {

namespace {

using nlohmann::json;

const char *jsonTypeName(const json &value) {
  // nlohmann's own names ("number", "string", "object", ...) read well here.
  return value.type_name();
}

Error jsonParseError(const json::exception &e) {
  // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest says
  // where and why.
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return Error("json: " + std::string(text));
}

Result<json> parseJson(std::string_view text) {
  // These decoders run inside GLib callbacks, which are C code that an exception must not unwind
  // through.
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception &e) {
    return std::unexpected(jsonParseError(e));
  }
}

// Copies the string at `key` into `out`. A missing key or a null leaves `out`
// empty; any other type than a string is an error.
Status decodeString(const json &object, const char *key, std::string &out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    // For {"name": 5} the text is: json: cannot decode number into field "name" of type string.
    return Fail(std::string("json: cannot decode ") + jsonTypeName(*it) + " into field \"" + key +
                "\" of type string");
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<std::string> DecodeOneString(std::string_view method, GVariant *body) {
  // The match is on the whole tuple, so a body of type (ss) fails and is named in the error by
  // that signature.
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    GRef<GVariant> value = AdoptGRef(g_variant_get_child_value(body, 0));
    return std::string(g_variant_get_string(value.get(), nullptr));
  }
  const char *signature = body != nullptr ? g_variant_get_type_string(body) : "()";
  return Fail("unexpected reply to " + std::string(method) + ": want one string, got " + signature);
}

Result<std::vector<api::VirtualMachine>> DecodeVMList(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<api::VirtualMachine> list;
  if (parsed->is_null()) return list;
  if (!parsed->is_array()) {
    return Fail(std::string("json: cannot decode ") + jsonTypeName(*parsed) + " into a VM list");
  }
  for (const json &item : *parsed) {
    // Added before the checks, so a null entry still counts: [null, {"id": "a"}] gives two
    // records, the first with no field set.
    api::VirtualMachine &vm = list.emplace_back();
    if (item.is_null()) continue;
    // Needed because find on a non-object reports every key as missing, which would pass a number
    // off as an empty record.
    if (!item.is_object()) {
      return Fail(std::string("json: cannot decode ") + jsonTypeName(item) +
                  " into a VM list entry");
    }
    std::string id, name, owner, config, status;
    for (auto [key, field] : {std::pair{"id", &id},
                              {"name", &name},
                              {"owner", &owner},
                              {"config", &config},
                              {"status", &status}}) {
      // One field of the wrong type fails the whole list; entries already decoded are dropped.
      if (auto ok = decodeString(item, key, *field); !ok) return std::unexpected(ok.error());
    }
    vm.set_id(std::move(id));
    vm.set_name(std::move(name));
    vm.set_owner(std::move(owner));
    vm.set_config(std::move(config));
    vm.set_status(std::move(status));
  }
  return list;
}

VirtualMachineGetResult DecodeVMGet(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return {std::unexpected(parsed.error()), ""};
  std::string owner, config;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      return {Fail(std::string("json: cannot decode ") + jsonTypeName(*parsed) + " into a VM"), ""};
    }
    if (auto ok = decodeString(*parsed, "owner", owner); !ok) {
      return {std::unexpected(ok.error()), ""};
    }
    // A config of the wrong type discards the owner decoded just above.
    if (auto ok = decodeString(*parsed, "config", config); !ok) {
      return {std::unexpected(ok.error()), ""};
    }
  }
  // A null reply or a missing config arrives here as empty text, and FromTOML decides the outcome.
  return {vmconfig::FromTOML(config), std::move(owner)};
}

Error MapUserError(Error error) {
  if (auto decoded = domain::DecodeUserError(error.Text())) return decoded->ToError();
  return error;
}

}  // namespace qd::daemon::internal
