/*
 * Fails the running test when GLib logs a warning, critical or error that no live ExpectedLog
 * covers. InstallLogCheck makes check_log the log writer; it picks the domain and the text out of
 * the message's fields and asks allow, which searches the allowances that ExpectedLog objects add
 * when constructed and remove when destroyed. One mutex guards that table and the next id.
 */
#include "tests/support/log_check.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace qd::testing {
namespace {

struct Allowed {
  std::string domain;  // empty: the default domain
  std::string text;
  LogMatch match;
  int count = 0;
};

// GDBus logs from its worker thread, so the allowances are shared with it.
std::mutex allowed_mutex;
std::map<int, Allowed> allowed_logs;
int next_allowed_id = 0;

// GLib marks a null-terminated value with a length of -1; any other value need not end in a null,
// so its length bounds the copy.
std::string field_text(const GLogField &field) {
  const auto *value = static_cast<const char *>(field.value);
  return field.length < 0 ? std::string(value)
                          : std::string(value, static_cast<size_t>(field.length));
}

// Counts the message against the first allowance that matches it.
bool allow(const std::string &domain, const std::string &message) {
  std::lock_guard lock(allowed_mutex);
  // The map is ordered by id and ids grow, so when two live allowances match, the older one gets
  // the count and the newer one's stays as it was.
  for (auto &[id, allowed] : allowed_logs) {
    const bool text_matches = allowed.match == LogMatch::kPart
                                  ? message.find(allowed.text) != std::string::npos
                                  : message == allowed.text;
    if (allowed.domain == domain && text_matches) {
      ++allowed.count;
      return true;
    }
  }
  return false;
}

GLogWriterOutput check_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                           gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::string domain;
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
      const std::string key = fields[i].key;
      if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
      if (key == "MESSAGE") message = field_text(fields[i]);
    }
    if (!allow(domain, message)) ADD_FAILURE() << "unexpected log [" << domain << "]: " << message;
  }
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

ExpectedLog::ExpectedLog(const char *domain, std::string text, LogMatch match) {
  std::lock_guard lock(allowed_mutex);
  id_ = next_allowed_id++;
  allowed_logs[id_] = Allowed{domain ? domain : "", std::move(text), match};
}

ExpectedLog::~ExpectedLog() {
  std::lock_guard lock(allowed_mutex);
  allowed_logs.erase(id_);
}

int ExpectedLog::Count() const {
  std::lock_guard lock(allowed_mutex);
  return allowed_logs.at(id_).count;
}

void InstallLogCheck() {
  g_log_set_writer_func(check_log, nullptr, nullptr);
}

}  // namespace qd::testing
