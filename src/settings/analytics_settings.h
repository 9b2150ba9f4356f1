// The defaults of the "analytics" settings section.
#pragma once

#include "settings/settings_types.h"

namespace kv {

// Enabled, with a new random install id (UUID v4). Used when settings.json is
// made and when a loaded file has no "analytics" section.
AnalyticsSettings default_analytics_settings();

}  // namespace kv
