#include "cloud/ws_bridge.h"

#include <mutex>
#include <utility>

namespace morva::ws_bridge {

void close(app_service::MorvaAppService::WsSlot& slot) {
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lock(slot.lock);
    link = std::move(slot.link);
  }
}

}  // namespace morva::ws_bridge
