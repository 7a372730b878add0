#include "mountns/transfer.h"

namespace mervane {

Result<void> mountInContainerNS(std::uint32_t, std::string_view, std::string_view,
                                std::string_view) {
  return Error("mount transfer: not implemented yet");
}

}  // namespace mervane
