/*
 * Each call draws another random install id, so callers must keep the result.
 */
#include "settings/analytics_settings.h"

#include "base/uuid.h"

namespace kv {

AnalyticsSettings default_analytics_settings() {
  return {.enabled = true, .install_id = uuid_v4()};
}

}  // namespace kv
