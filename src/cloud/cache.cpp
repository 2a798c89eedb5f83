#include "cloud/cache.h"

namespace morva::cache {

std::shared_ptr<Cache> Cache::open(framework::App&) { return std::make_shared<Cache>(); }

void Cache::clear_all() {}

}  // namespace morva::cache
