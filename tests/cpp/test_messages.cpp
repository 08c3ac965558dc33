// The message sink: a C++ handler receives every line; the default writes each line to
// standard output (progress) or standard error (warnings), ended and flushed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/messages.h"

namespace {

// Restores the default handler whatever the test does.
struct MessageSinkTest : ::testing::Test {
    // Passing an empty function to each setter puts the default behaviour back. The handlers the
    // tests install capture locals by reference, so they must not outlive the test that set them.
    void TearDown() override {
        messages::setHandler({});
        messages::setProgressHandler({});
    }
};

// Each call reaches the handler once, in call order. progress is tagged Out and warning is tagged
// Err.
TEST_F(MessageSinkTest, HandlerReceivesEachLineWithItsStream) {
    std::vector<std::pair<messages::Stream, std::string>> lines;
    messages::setHandler([&](messages::Stream stream, const std::string& line) { lines.emplace_back(stream, line); });
    messages::progress("one");
    messages::warning("two");
    // An empty line is still delivered as a line of its own, so the handler sees three calls, not
    // two.
    messages::emit(messages::Stream::Out, "");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(messages::Stream::Out, std::string("one")));
    EXPECT_EQ(lines[1], std::make_pair(messages::Stream::Err, std::string("two")));
    EXPECT_EQ(lines[2], std::make_pair(messages::Stream::Out, std::string()));
    EXPECT_STREQ(messages::streamName(messages::Stream::Out), "stdout");
    EXPECT_STREQ(messages::streamName(messages::Stream::Err), "stderr");
}

// The default sink appends a newline to each line and sends it to the stream of its kind.
TEST_F(MessageSinkTest, DefaultWritesLinesToTheirStreamsAndEmptyHandlerRestoresIt) {
    int calls = 0;
    messages::setHandler([&](messages::Stream, const std::string&) { ++calls; });
    // Clearing right after installing means the counter must stay at 0. This shows the empty
    // handler really replaced the counting one.
    messages::setHandler({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    messages::progress("progress line");
    messages::warning("Warning: something");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "progress line\n");
    EXPECT_EQ(err, "Warning: something\n");
    EXPECT_EQ(calls, 0);
}

// The replacement installed inside the handler applies from the next line on. Line "a" goes only
// to the first handler and "b" goes only to the second, and the handler that is running is not
// called again.
TEST_F(MessageSinkTest, HandlerMayReplaceItselfWhileHandlingALine) {
    std::vector<std::string> first, second;
    messages::setHandler([&](messages::Stream, const std::string& line) {
        first.push_back(line);
        messages::setHandler([&](messages::Stream, const std::string& l) { second.push_back(l); });
    });
    messages::progress("a");
    messages::progress("b");
    EXPECT_EQ(first, std::vector<std::string>{"a"});
    EXPECT_EQ(second, std::vector<std::string>{"b"});
}

// Progress events never pass through the line handler or the default printer. Without a progress
// handler they vanish.
TEST_F(MessageSinkTest, ProgressEventsReachOnlyTheProgressHandlerAndNothingIsPrintedWithout) {
    std::vector<std::string> lines;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> events;
    messages::setHandler([&](messages::Stream, const std::string& line) { lines.push_back(line); });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    messages::progressEvent("cluster", 0, 5);  // no progress handler: dropped
    messages::setProgressHandler([&](const std::string& stage, uint64_t done, uint64_t total) {
        events.emplace_back(stage, done, total);
    });
    messages::progressEvent("cluster", 2, 5);
    messages::progressEvent("load", 1, 1);
    // After clearing, the 5-of-5 event is dropped, so only the two events sent while a handler was
    // set are recorded.
    messages::setProgressHandler({});
    messages::progressEvent("cluster", 5, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(events, (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{{"cluster", 2, 5}, {"load", 1, 1}}));
}

}  // namespace
