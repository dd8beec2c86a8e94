#include "console.h"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "turn.h"

namespace console {
namespace {

void writeAll(int fd, std::string_view text) {
    // One write: a short or failed write is not retried, as the console ignores failures.
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Lines go out one write(2) each. On a pipe or a socket the kernel keeps a write of at most
// PIPE_BUF bytes whole against other writes, so short lines only need to keep out of the way
// of long ones: they share the lock, and a longer line takes it alone. Files and terminals
// need no lock (writesMayInterleave).
std::shared_mutex& logMutex() {
    static std::shared_mutex m;
    return m;
}

Logger& processLog() {
    static Logger logger(STDERR_FILENO, localNow);
    return logger;
}

}  // namespace

void println(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

void print(std::string_view text) { writeAll(STDOUT_FILENO, text); }

std::tm localNow() {
    // localtime_r takes the C library's time-zone lock; every request logs a line, so each
    // thread converts a given second only once.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cached{};
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        ::localtime_r(&now, &cached);
        cachedSecond = now;
    }
    return cached;
}

namespace {

// The line as formatLogLine makes it for the message `first` then `second`, appended to
// `line`: gathered lines take no string of their own.
void appendLogLine(std::string& line, const std::tm& when, std::string_view first, std::string_view second = {}) {
    int year = when.tm_year + 1900;
    line.push_back(static_cast<char>('0' + year / 1000 % 10));
    line.push_back(static_cast<char>('0' + year / 100 % 10));
    appendTwoDigits(line, year % 100);
    line.push_back('/');
    appendTwoDigits(line, when.tm_mon + 1);
    line.push_back('/');
    appendTwoDigits(line, when.tm_mday);
    line.push_back(' ');
    appendTwoDigits(line, when.tm_hour);
    line.push_back(':');
    appendTwoDigits(line, when.tm_min);
    line.push_back(':');
    appendTwoDigits(line, when.tm_sec);
    line.push_back(' ');
    line.append(first).append(second);
    const std::string_view last = second.empty() ? first : second;
    if (last.empty() || last.back() != '\n') line.push_back('\n');
}

}  // namespace

std::string formatLogLine(const std::tm& when, std::string_view message) {
    std::string line;
    line.reserve(21 + message.size());
    appendLogLine(line, when, message);
    return line;
}

Logger::Logger(int fd_, Clock clock_) : fd(fd_), clock(std::move(clock_)) {}

namespace {

// Whether writes to `fd` can interleave: a pipe or a socket may split a long write around
// another thread's, while the kernel writes to a file, a terminal or another character device
// one call at a time. Standard error is looked at once, at its first log write: it stays
// what it was at start.
bool writesMayInterleave(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    return !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode);
}

// Whole lines in one write(2).
void writeLines(int fd, std::string_view lines) {
    static const bool stderrMayInterleave = writesMayInterleave(STDERR_FILENO);
    if (fd == STDERR_FILENO && !stderrMayInterleave) {
        writeAll(fd, lines);
    } else if (lines.size() <= PIPE_BUF) {
        std::shared_lock lock(logMutex());
        writeAll(fd, lines);
    } else {
        std::unique_lock lock(logMutex());
        writeAll(fd, lines);
    }
}

// A worker thread's process-log lines, gathered while it works through what is ready and
// written at once before it sends anything or waits: under load one write carries the lines
// of many requests instead of each taking the log and the file's lock of its own.
struct ThreadLog {
    std::string lines;
};
thread_local ThreadLog threadLog;
constexpr std::size_t kMaxGathered = 16384;

}  // namespace

void Logger::log(std::string_view message) {
    // The time is read before the lock: a line that waits keeps the moment it was asked for.
    std::tm when = clock();
    writeLines(fd, formatLogLine(when, message));
}

void flushThreadLog() {
    if (threadLog.lines.empty()) return;
    writeLines(STDERR_FILENO, threadLog.lines);
    threadLog.lines.clear();
    if (threadLog.lines.capacity() > kMaxGathered) std::string().swap(threadLog.lines);
}

bool threadLogPending() { return !threadLog.lines.empty(); }

void log(std::string_view message) { log(message, {}); }

void log(std::string_view first, std::string_view second) {
    if (!turn::available()) {
        if (second.empty()) processLog().log(first);
        else processLog().log(std::string(first).append(second));
        return;
    }
    const bool firstOfTurn = threadLog.lines.empty();
    appendLogLine(threadLog.lines, localNow(), first, second);
    if (threadLog.lines.size() >= kMaxGathered) {
        flushThreadLog();
    } else if (firstOfTurn) {
        turn::atEnd(flushThreadLog);
    }
}

void fatal(std::string_view message) {
    flushThreadLog();
    log(message);
    flushThreadLog();
    std::_Exit(1);
}

std::string stackTrace(std::size_t maxBytes) {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, count);
    std::string trace;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", frames[i]);
        trace.append("\t").append(names != nullptr ? names[i] : address).append("\n");
        if (trace.size() >= maxBytes) break;
    }
    std::free(names);
    if (trace.size() > maxBytes) trace.resize(maxBytes);
    return trace;
}

}  // namespace console
