/*
 * Checks the message log, which keeps entries in one ring per channel. Tests take ring_cursors
 * before and after a post and compare them to see which rings gained an entry. The fixture puts a
 * counter in place of the hook that opens the error window and starts with suppression and
 * mirroring off. Later posts arrive after the call has returned, so wait_for_text polls for them
 * under the log's lock.
 */
#include "base/msglog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>

#include "base/sys.h"
#include "fixtures/logs/capture.h"

namespace {

// Both are written by the hook, which can run on the event thread while a test reads them.
volatile LONG hookerr_calls = 0;
volatile DWORD hookerr_thread = 0;
void count_hookerr()
{
    InterlockedIncrement(&hookerr_calls);
    hookerr_thread = GetCurrentThreadId();
}

struct MessageLog : ::testing::Test {
    // Declared first because the initialiser of mirror below reads through it.
    message_log* log = test_msglog();
    scoped_value<void (*)()> hook{&msglog_hookerr_open, count_hookerr};
    scoped_value<uint32_t> suppress{&g_main.log_suppressed, 0};
    scoped_value<uint32_t> mirror{(uint32_t*)&log->mirror, 0};
    // The counter is a global and would otherwise carry calls over from an earlier test.
    void SetUp() override { hookerr_calls = 0; }
};

TEST_F(MessageLog, AddWritesOneStampedEntryToItsChannel) {
    ring_cursors before(log);
    uint64_t now = clock_now_ms();
    msglog_entry* e = msglog_add(log, 3, "squad: %s joined (%d)", "<c=#60FF60>Name</c>", 5);
    ring_cursors after(log);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "squad: <c=#60FF60>Name</c> joined (5)");
    EXPECT_TRUE(std::regex_match(e->time_text, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}:$)")))
        << e->time_text;
    EXPECT_EQ(e->channel, 3u);
    EXPECT_EQ(e->kind, msglog_kind_none);
    // The entry's time must lie between the clock readings taken before and after the add.
    EXPECT_GE(e->time, now);
    EXPECT_LE(e->time, clock_now_ms());
    // The returned pointer is the entry in the ring itself, not a copy.
    EXPECT_EQ(newest_entry(log, 3), e);
    for (uint32_t c = 0; c < msglog_ring_count; ++c)
        EXPECT_EQ(after.adds_since(before, c, log), c == 3 ? 1u : 0u) << "ring " << c;
}

// The processor reads the clock once per event and stamps its lines with it.
TEST_F(MessageLog, AddAtAGivenTimeStampsThatTime) {
    auto ms_of_day = [](const char* t) {
        // atoi stops at the colon or dot, so offsets 0, 3, 6 and 9 pick out the four fields.
        // "01:02:03.004" gives 3723004.
        return ((atoi(t) * 60 + atoi(t + 3)) * 60 + atoi(t + 6)) * 1000 + atoi(t + 9);
    };
    // Earlier than any time the log read the local time at: the first add reads it
    // again, the second carries it forward by the 250 ms between them.
    uint64_t now = 1000;
    msglog_entry* first = msglog_add_text_at(log, 2, 7, "first", now);
    msglog_entry* later = msglog_add_text_at(log, 1, 7, "later", now + 250);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(first->time, now);
    EXPECT_EQ(later->time, now + 250);
    EXPECT_EQ(later->kind, 7u);
    EXPECT_STREQ(later->text, "later");
    int apart = ms_of_day(later->time_text) - ms_of_day(first->time_text);
    // Adding a day before the remainder keeps the result right if midnight falls between the two
    // stamps: -86399750 becomes 250.
    EXPECT_EQ((apart + 86400000) % 86400000, 250) << first->time_text << " " << later->time_text;
}

TEST_F(MessageLog, TextsAreCutTo383Bytes) {
    std::string long_text(400, 'a');
    msglog_entry* e = msglog_add(log, 2, "%s", long_text.c_str());
    ASSERT_NE(e, nullptr);
    // With its terminator the text takes 384 bytes.
    EXPECT_EQ(strlen(e->text), 383u);
}

// Channel 10 posts to rings 0 to 8 at once, so there is no single entry to return and the result
// is null. Channel 11 is out of range and ignored. Only channel 9 calls the hook, and it does so
// even while suppression keeps the entry out of its ring.
TEST_F(MessageLog, ChannelsSuppressionAndHookErrorWindow) {
    struct row {
        uint32_t channel;
        uint32_t suppressed;
        bool returns_entry;
        uint32_t ring_mask;   // rings that get one entry
        LONG hook_calls;
    } rows[] = {
        {0, 0, true, 1u << 0, 0},
        {9, 0, true, 1u << 9, 1},
        {10, 0, false, 0x1FFu, 0},   // rings 0..8, never 9 or 10
        {11, 0, false, 0, 0},
        {9, 1, false, 0, 1},          // the window still opens
        {10, 1, false, 0, 0},
        {4, 1, false, 0, 0},
    };
    for (const row& r : rows) {
        // Set directly for each row. The fixture's scoped_value puts the old value back at the
        // end.
        g_main.log_suppressed = r.suppressed;
        hookerr_calls = 0;
        ring_cursors before(log);
        msglog_entry* e = msglog_add(log, r.channel, "line for %u", r.channel);
        ring_cursors after(log);
        EXPECT_EQ(e != nullptr, r.returns_entry) << "channel " << r.channel;
        for (uint32_t c = 0; c < msglog_ring_count; ++c)
            EXPECT_EQ(after.adds_since(before, c, log), (r.ring_mask >> c) & 1u)
                << "channel " << r.channel << " suppressed " << r.suppressed << " ring " << c;
        EXPECT_EQ(hookerr_calls, r.hook_calls) << "channel " << r.channel;
    }
}

TEST_F(MessageLog, MirrorCopiesEveryChannelButOneToTheTextLog) {
    scoped_value<uint32_t> minimum(&g_mod.minimum_post_delay, 0);
    log_capture cap;
    log->mirror = 1;
    // Goes to nine rings but must give a single line in the text log.
    msglog_add(log, 10, "%s", "mirrored to all");
    msglog_add(log, 1, "%s", "area self, not mirrored");
    g_main.log_suppressed = 1;
    msglog_add(log, 9, "%s", "suppressed but mirrored");
    g_main.log_suppressed = 0;
    log->mirror = 0;
    std::string text = cap.wait_lines(2);
    Sleep(300);   // a stray third line would come with the others
    auto lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 2u) << text;
    // The two lines may arrive in either order, so they are searched as one text.
    std::string all = lines[0] + "\n" + lines[1];
    EXPECT_NE(all.find(": mirrored to all"), std::string::npos);
    EXPECT_NE(all.find(": suppressed but mirrored"), std::string::npos);
}

struct wait_result {
    msglog_entry* entry;
    uint64_t time;
};

// Waits for the newest entry of a channel to carry the text.
wait_result wait_for_text(message_log* log, uint32_t channel, const char* text)
{
    // Tries for about 15 seconds, 1500 times 10 ms. If the text never appears the entry comes back
    // null, which callers check before using it.
    for (int i = 0; i < 1500; ++i) {
        msglog_lock(log);
        msglog_entry* e = newest_entry(log, channel);
        bool found = e && strcmp(e->text, text) == 0;
        msglog_unlock(log);
        if (found) return {e, e->time};
        Sleep(10);
    }
    return {nullptr, 0};
}

TEST_F(MessageLog, LaterPostKeepsItsTextLiteralAndSetsTheKind) {
    event_thread_standin event_thread;
    // The text is formatted once, when it is posted. The %d that came in as an argument must not
    // be taken as a format when the entry is written later. The result is the 22 characters plus
    // one.
    EXPECT_EQ(msglog_add_later(0, 9, 7, "%s", "100%d <c=#FF6060>x</c>"), 23);
    wait_result got = wait_for_text(log, 9, "100%d <c=#FF6060>x</c>");
    ASSERT_NE(got.entry, nullptr);
    EXPECT_EQ(got.entry->kind, 7u);
    EXPECT_EQ(hookerr_thread, event_thread.id());   // delay 0 runs on the event thread
}

TEST_F(MessageLog, DelayedPostWaitsAtLeastTheMinimum) {
    scoped_value<uint32_t> minimum(&g_mod.minimum_post_delay, 200);
    uint64_t posted = clock_now_ms();
    EXPECT_GT(msglog_add_later(1, 3, msglog_kind_none, "delayed %d", 1), 0);
    wait_result got = wait_for_text(log, 3, "delayed 1");
    ASSERT_NE(got.entry, nullptr);
    // An entry carries the time it was written, not the time it was posted, so the difference is
    // the real wait. The minimum of 200 ms overrides the 1 asked for.
    EXPECT_GE(got.time - posted, 200u);
}

}  // namespace
