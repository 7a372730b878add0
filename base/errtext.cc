#include "base/errtext.h"

#include <string.h>

namespace mervane {

std::string errnoText(int errnum) {
  // strerrordesc_np never consults the locale, unlike strerror.
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace mervane
