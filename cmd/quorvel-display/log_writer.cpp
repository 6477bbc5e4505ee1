#include "cmd/quorvel-display/log_writer.h"

#include <string>

namespace qd::launcher {
namespace {

GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  std::string domain;
  for (gsize i = 0; i < n_fields; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") != 0 || fields[i].value == nullptr) continue;
    const auto *value = static_cast<const char *>(fields[i].value);
    domain = fields[i].length < 0 ? std::string(value)
                                  : std::string(value, static_cast<size_t>(fields[i].length));
  }
  if (!LogMessageShown(level, domain.c_str())) return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

bool LogMessageShown(GLogLevelFlags level, const char *domain) {
  // The message of an error ends the process: it says why.
  if ((level & G_LOG_LEVEL_ERROR) != 0) return true;
  if (domain == nullptr || *domain == '\0') return !g_log_writer_default_would_drop(level, nullptr);
  // What G_MESSAGES_DEBUG turns on for a library's debug messages turns on
  // all of its messages.
  return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain);
}

void InstallLogWriter() {
  g_log_set_writer_func(writeLog, nullptr, nullptr);
}

}  // namespace qd::launcher
