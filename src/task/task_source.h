// Who submitted a task: the window (import_media) or an agent through the
// MCP server. Header only, so that the analytics catalogue can name it.
#pragma once

namespace kv::task {

enum class TaskSource { Gui, Mcp };

}  // namespace kv::task
