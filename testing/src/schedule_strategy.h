// The controlled scheduler's strategies: which of the runnable threads goes
// on at a step. Each is a file of its own behind this interface; all draw
// from the session's one Random, so a seed fixes every choice.
#ifndef FINGERPRINT_TIMER_TESTING_SCHEDULE_STRATEGY_H
#define FINGERPRINT_TIMER_TESTING_SCHEDULE_STRATEGY_H

#include <stdint.h>

#include <vector>

#include "controlled_scheduler.h"
#include "scheduled_thread.h"

namespace fpt_controlled {

// What a strategy may read and change at a choice, the scheduler's lock held.
struct Step {
    Random& random;
    uint64_t choices;  // steps with more than one runnable thread so far, this one included
    Thread* running;   // the token's holder, or null when it was put down
};

class ScheduleStrategy {
  public:
    // A session begins. Every strategy's start draws what PCT's does, so that
    // a seed's later draws are the same whichever strategy runs it.
    virtual void start(const Options& options, Random& random) = 0;
    // `candidates`, one or more, in the order of their ids.
    virtual Thread* choose(const std::vector<Thread*>& candidates, const Step& step) = 0;

  protected:
    ~ScheduleStrategy() = default;
};

ScheduleStrategy& uniformStrategy();
ScheduleStrategy& pctStrategy();

// The draws every session's start makes, whatever its strategy: PCT's
// change points.
std::vector<uint64_t> drawChangePoints(const Options& options, Random& random);

}  // namespace fpt_controlled

#endif
