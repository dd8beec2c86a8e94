#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The operator's console: progress prints on standard output and the process log on standard
// error. Every print and every log line is one write(2); failed writes are ignored (a closed
// pipe still raises SIGPIPE, whose default action is kept).
namespace console {

// Standard output, unbuffered: the text followed by one line feed.
void println(std::string_view text);
// Standard output, unbuffered: the text only.
void print(std::string_view text);

// Writes one log line: the local date-time header, the message, and a line feed unless the
// message already ends with one.
void log(std::string_view message);
// The same line for the message `first` followed by `second`, which a worker thread appends to
// its gathered lines without joining them in a string of their own first.
void log(std::string_view first, std::string_view second);

// On a thread with event-loop turns (turn.h) log lines are gathered and written at once by
// flushThreadLog, which runs at the end of the turn in which the first of them waited; senders
// call it before they send. Elsewhere every line is written at once.
void flushThreadLog();
// Whether this thread has gathered lines that flushThreadLog has not written yet.
bool threadLogPending();

// A log line, then exit status 1 at once: no clean-up, no other thread runs on.
[[noreturn]] void fatal(std::string_view message);

// The log line for `message` as written at local time `when`: "2024/02/03 09:05:07 " then the
// message, then a line feed unless the message ends with one.
std::string formatLogLine(const std::tm& when, std::string_view message);

// A logger writing to `fd` with the local time taken from `clock`. The process log is one of
// these on standard error with the system clock; tests make their own.
class Logger {
public:
    using Clock = std::function<std::tm()>;
    Logger(int fd, Clock clock);
    void log(std::string_view message);

private:
    int fd;
    Clock clock;
};

// The calling thread's stack, one frame per line, cut to at most `maxBytes`: the trace of the
// failure log lines.
std::string stackTrace(std::size_t maxBytes = 65536);

// The current local time, as the log headers show it.
std::tm localNow();

}  // namespace console
