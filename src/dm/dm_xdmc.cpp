#include "dm/dm_xdmc.h"

int dm_xdmc_notify(void* /*context*/, std::int32_t /*kind*/, char** /*texts*/,
                   std::int32_t /*count*/) {
  return 0;
}
