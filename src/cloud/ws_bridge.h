#pragma once
// The page's websocket link to the cloud: at most one at a time, held in the service's slot.

#include "cloud/app_service.h"

namespace morva::ws_bridge {

class WsLink;

// Takes the open link out of `slot`, if any, and ends it without a "disconnected" event.
// Returns at once and never fails.
void close(app_service::MorvaAppService::WsSlot& slot);

}  // namespace morva::ws_bridge
