#pragma once

#include <functional>

// The turns of a thread's event loop: work that should run once the handlers that are ready
// now have run, before the loop waits again. Server workers install their loop; on a thread
// without one (a test, a tool) what would wait for the end of a turn is done at once, and what
// would be kept for a turn is not kept.
namespace turn {

// Installs how this thread runs a task at the end of the current turn (a server worker posts
// it to its loop); an empty function uninstalls it.
void install(std::function<void(std::function<void()>)> runAtEnd);
// Whether this thread has turns.
bool available();
// Runs `task` on this thread at the end of the current turn; requires available().
void atEnd(std::function<void()> task);

}  // namespace turn
