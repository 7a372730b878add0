// System error texts, independent of the locale.
#pragma once

#include <string>

namespace mervane {

// The lower-case description of a Linux errno: glibc's English description
// with its first letter lower-cased when the second letter is lower case, so
// ENOENT gives "no such file or directory" while an initialism stays as it is.
// An errno without a description gives "errno <n>".
std::string errnoText(int errnum);

}  // namespace mervane
