// PCT: the runnable thread of the highest priority goes on; at each of
// depth - 1 change points the thread that holds the token drops below every
// initial priority, the later change points lower still. Finds an ordering
// of a few steps at once. The initial priorities are drawn as each thread is
// added (scheduled_thread.h's `priority`), under either strategy.
#include <algorithm>

#include "schedule_strategy.h"

namespace fpt_controlled {

std::vector<uint64_t> drawChangePoints(const Options& options, Random& random) {
    std::vector<uint64_t> points;
    for (int i = 1; i < options.depth; ++i) {
        points.push_back(1 + random.below(std::max<uint64_t>(options.expectedChoices, 1)));
    }
    std::sort(points.begin(), points.end());
    return points;
}

namespace {

class Pct : public ScheduleStrategy {
  public:
    void start(const Options& options, Random& random) override {
        mChangePoints = drawChangePoints(options, random);
        mChangesMade = 0;
    }

    Thread* choose(const std::vector<Thread*>& candidates, const Step& step) override {
        while (mChangesMade < static_cast<int>(mChangePoints.size()) &&
               step.choices >= mChangePoints[mChangesMade] && step.running != nullptr) {
            step.running->priority = mChangePoints.size() - mChangesMade;
            ++mChangesMade;
        }
        return *std::max_element(candidates.begin(), candidates.end(),
                                 [](const Thread* a, const Thread* b) {
                                     return a->priority < b->priority ||
                                            (a->priority == b->priority && a->id > b->id);
                                 });
    }

  private:
    std::vector<uint64_t> mChangePoints;  // choices at which the holder's priority drops
    int mChangesMade = 0;
};

Pct gPct;

}  // namespace

ScheduleStrategy& pctStrategy() { return gPct; }

}  // namespace fpt_controlled
