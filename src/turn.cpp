/*
 * Holds the installed function in a thread_local variable, so each thread installs, tests and
 * calls its own without locking.
 */
#include "turn.h"

#include <utility>

namespace turn {
namespace {

thread_local std::function<void(std::function<void()>)> scheduler;

}  // namespace

void install(std::function<void(std::function<void()>)> runAtEnd) { scheduler = std::move(runAtEnd); }

bool available() { return static_cast<bool>(scheduler); }

void atEnd(std::function<void()> task) { scheduler(std::move(task)); }

}  // namespace turn
