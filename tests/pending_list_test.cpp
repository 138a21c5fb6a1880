// Timeout records and their ordered placement in the pending list.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

void noop(void*) {}

TEST(TimeoutRecord, AccessorsReturnTheFields) {
    int token = 0;
    TimeoutData record{1234, &token, &noop};
    EXPECT_EQ(1234u, record.getTimeoutEnd());
    EXPECT_EQ(&token, record.getData());
    EXPECT_EQ(&noop, record.getCallBack());
}

TEST(InsertTimeout, PlacesBehindEveryDeadlineThatIsNotLater) {
    struct Case {
        std::vector<uint64_t> list;
        uint64_t inserted;
        int position;
    } cases[] = {
            {{}, 300, 0},               // empty list
            {{100, 300, 500}, 300, 2},  // equal deadlines keep their arrival order
            {{100, 300, 500}, 50, 0},   // earliest goes to the front
            {{100, 300, 500}, 900, 3},  // latest goes to the back
            {{1000, 500}, 700, 2},      // unordered: behind the last one not later
            {{500, 1000}, 700, 1},
    };
    for (const Case& c : cases) {
        NonAlarmProbe timer(false);
        int marker = 0;
        pthread_mutex_lock(&timer.mLock);
        for (uint64_t end : c.list) timer.mTimeouts.push_back(new TimeoutData{end, nullptr, &noop});
        logcap::clear();
        timer.InsertTimeout(new TimeoutData{c.inserted, &marker, &noop});
        pthread_mutex_unlock(&timer.mLock);

        ASSERT_EQ(c.list.size() + 1, timer.mTimeouts.size());
        EXPECT_EQ(&marker, timer.mTimeouts[c.position]->getData()) << "inserting " << c.inserted;
        std::vector<uint64_t> expected = c.list;
        expected.insert(expected.begin() + c.position, c.inserted);
        EXPECT_EQ(expected, timer.deadlines());
        const std::vector<logcap::Line> lines = logcap::lines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(ANDROID_LOG_INFO, lines[0].priority);
        EXPECT_EQ("new_timeout end = " + std::to_string(c.inserted), lines[0].text);
        EXPECT_EQ(ANDROID_LOG_DEBUG, lines[1].priority);
        EXPECT_EQ("Inserted timeout at position " + std::to_string(c.position), lines[1].text);
    }
}

}  // namespace
}  // namespace fpt_test
