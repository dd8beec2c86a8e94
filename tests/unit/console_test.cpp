/*
 * Checks the text of log lines and the way they reach a descriptor. Formatting is compared
 * directly against fixed times, while the logger and the per-thread log write into a pipe that is
 * read back afterwards. Each pipe test closes its write ends before draining, since the read would
 * otherwise wait forever for an end of file. The thread log case also redirects standard error and
 * installs its own turn hook, and undoes both before checking the lines.
 */
#include "console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "turn.h"

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
    // Zeroed first, so the fields not set here have fixed values. Years count from 1900 and months
    // from 0: year 999 is stored as -901, December as 11.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct LineCase {
    std::string_view name;
    std::tm when;
    std::string_view message;
    std::string_view want;
};

TEST(LogLine, FormatsHeaderAndLineEnd) {
    // A line feed is added only when the message doesn't already end with one; those at the start
    // or inside stay as they are.
    const LineCase cases[] = {
        {"morning, zero-padded", at(2024, 2, 3, 9, 5, 7), "hello", "2024/02/03 09:05:07 hello\n"},
        {"empty message", at(2024, 2, 3, 9, 5, 7), "", "2024/02/03 09:05:07 \n"},
        {"ends with a line feed", at(2024, 2, 3, 9, 5, 7), "done\n", "2024/02/03 09:05:07 done\n"},
        {"begins with a line feed", at(2024, 12, 31, 23, 59, 59), "\nServing ./ on :8000 using HTTP/2...",
         "2024/12/31 23:59:59 \nServing ./ on :8000 using HTTP/2...\n"},
        {"line feed inside", at(2025, 1, 1, 0, 0, 0), "Serving file: /a\nb", "2025/01/01 00:00:00 Serving file: /a\nb\n"},
        {"early year", at(999, 1, 1, 0, 0, 0), "x", "0999/01/01 00:00:00 x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console::formatLogLine(c.when, c.message), c.want);
    }
}

// Reads everything written to the read end of `fds` so far.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(Logger, ReadsTheClockOncePerLineAndWritesWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    // The clock passes midnight on New Year's Eve between the two lines.
    console::Logger logger(fds[1], [&] {
        ++calls;
        // A second reading within the first line would already give 2024 and show up in the
        // output.
        return calls == 1 ? at(2023, 12, 31, 23, 59, 59) : at(2024, 1, 1, 0, 0, 0);
    });
    logger.log("last of the year");
    logger.log("first of the year\n");
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "2023/12/31 23:59:59 last of the year\n2024/01/01 00:00:00 first of the year\n");
    EXPECT_EQ(calls, 2);
    ::close(fds[0]);
}

// A worker thread's gathered lines: a message given in two parts makes the same line as the
// joined message, the line-end rule looking at the end of the whole.
TEST(ThreadLog, TwoPartMessagesMakeTheLinesOfTheJoinedMessage) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    std::vector<std::function<void()>> atEnd;
    // Tasks are kept but never run, so the explicit flush below does the writing.
    turn::install([&](std::function<void()> task) { atEnd.push_back(std::move(task)); });
    console::log("Serving file: ", "/a b.txt");
    console::log("Serving file: /a b.txt");
    console::log("ends with a line feed", "\n");
    console::log("ends with a line feed\n", "");
    console::log("first part only", "");
    console::log("", "second part only");
    console::log("", "");
    const std::size_t scheduled = atEnd.size();
    console::flushThreadLog();
    // The installed function refers to the local `atEnd`, so it must not outlive this test.
    turn::install({});
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(fds[1]);
    const std::string written = drain(fds[0]);
    ::close(fds[0]);

    EXPECT_EQ(scheduled, 1u);   // one write for the turn, asked for by its first line
    std::vector<std::string> messages;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        // Date 10, space 1, time 8, space 1: an empty message leaves exactly 20 characters, and
        // substr(20) then gives "".
        ASSERT_GE(line.size(), 20u) << line;
        messages.push_back(line.substr(20));   // after "YYYY/MM/DD hh:mm:ss "
    }
    const std::vector<std::string> want = {"Serving file: /a b.txt", "Serving file: /a b.txt", "ends with a line feed",
                                           "ends with a line feed", "first part only", "second part only", ""};
    EXPECT_EQ(messages, want);
    // getline also accepts a last line without its line feed, so that is checked separately.
    EXPECT_EQ(written.back(), '\n');
}

}  // namespace
