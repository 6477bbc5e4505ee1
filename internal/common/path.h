// Lexical path handling with the semantics of Go's path package: nothing here
// touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qd {

// Returns the shortest path equivalent to `path` by purely lexical rules:
// repeated slashes collapse, "." elements go, ".." removes the element before
// it (and is dropped right after the root), and a trailing slash goes. An
// empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives empty text. JoinPath({"/run/user", "1000", "quorvel"}).
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace qd
