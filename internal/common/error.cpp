/*
 * Copies the cause's text into the combined message before moving the cause itself into shared,
 * immutable storage.
 */
#include "internal/common/error.h"

namespace qd {

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context).append(": ").append(cause.text_);
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace qd
