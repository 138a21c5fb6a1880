// Each runnable thread equally likely at every step: finds deep orderings in
// short windows.
#include "schedule_strategy.h"

namespace fpt_controlled {

namespace {

class Uniform : public ScheduleStrategy {
  public:
    void start(const Options& options, Random& random) override {
        static_cast<void>(drawChangePoints(options, random));
    }
    Thread* choose(const std::vector<Thread*>& candidates, const Step& step) override {
        return candidates[step.random.below(candidates.size())];
    }
};

Uniform gUniform;

}  // namespace

ScheduleStrategy& uniformStrategy() { return gUniform; }

}  // namespace fpt_controlled
