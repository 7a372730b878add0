// quote: the "%q" form of a text in messages.
#pragma once

#include <string>
#include <string_view>

namespace mervane {

// Quotes a byte string between double quotes so that any name, however
// hostile, prints as one unambiguous, printable token:
//  - '"' and '\' get a backslash in front;
//  - \a \b \f \n \r \t \v for those seven control bytes;
//  - every other byte below 0x20, 0x7F, and every byte that is not part of
//    valid UTF-8 (overlong forms, encoded surrogates and values above
//    U+10FFFF included) becomes \xNN, one byte at a time;
//  - a valid character that is not printable becomes \uNNNN or \UNNNNNNNN;
//  - everything else stays as it is.
// Printable means Unicode general category L, M, N, P or S (Unicode 15.0.0),
// or the ASCII blank. No locale is consulted.
std::string quote(std::string_view text);

}  // namespace mervane
