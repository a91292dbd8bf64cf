// Reading JSON text (RFC 8259) into a property-list value, for the inputs that arrive as JSON:
// replay files and fleet messages. Thread-compatible: no state outside a call.
//
// - Objects become dictionaries and arrays arrays. Null has no property-list form: a null
//   member or element is left out of its container, and a document that is only null is
//   refused.
// - A number without fraction or exponent that fits in 64 bits is an integer; any other
//   number is a real. A number too large for a real is refused.
// - Strings must be well-formed UTF-8 (no overlong forms, surrogates or code points past
//   U+10FFFF) without raw control characters; \u escapes are decoded and a surrogate must
//   come as a high-low pair.
// - At most maxDepth arrays and objects nest inside one another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plist/value.h"

namespace plist {

// The value of text, or nullopt with *error saying what is wrong and at which byte (counted
// from 1).
std::optional<Value> ReadJson(std::string_view text, int maxDepth, std::string* error);

}  // namespace plist
