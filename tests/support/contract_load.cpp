/*
 * Puts concurrent starts and stops on shared timers and judges the outcome afterwards. run()
 * launches workers that make a Token for each start; the timer passes it to Token::callback, which
 * records when and how often it ran and may itself call another timer. The order of starts comes
 * from one global sequence, not from the clocks. Tokens live in per-thread vectors or mCrossTokens
 * until their writers are done, then move to mTokens, which drain() and check() read without a
 * lock. So the order is run(), drain(), check().
 */
#include "contract_load.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace fpt_test {
namespace load {
namespace {

// Starts at 1 because an endSeq of 0 means that the start has not returned.
std::atomic<uint64_t> gSeq{1};

// A pointer that no start ever carries.
char gNeverStarted;

// The lambdas share one raw probe pointer, so pending and holds must not be called once destroy
// has run.
template <class Variant>
std::unique_ptr<SharedTimer> makeOf(bool alarm, bool single) {
    auto shared = std::make_unique<SharedTimer>();
    auto* probe = new Probe<Variant>(single);
    shared->name = std::string(alarm ? "Alarm" : "NonAlarm") + (single ? "/single" : "/list");
    shared->single = single;
    shared->alarm = alarm;
    shared->clock = clockOf<Variant>();
    shared->timer = probe;
    shared->pending = [probe] { return probe->pending(); };
    // Takes the probe's mLock itself, so the caller must not hold it. The loop has no early exit,
    // which leaves a single path to the unlock.
    shared->holds = [probe](void* data) {
        pthread_mutex_lock(&probe->mLock);
        bool found = false;
        for (TimeoutData* timeout : probe->mTimeouts) found = found || timeout->data == data;
        pthread_mutex_unlock(&probe->mLock);
        return found;
    };
    shared->destroy = [probe] { delete probe; };
    return shared;
}

// A failed exchange reloads seen, so the loop ends as soon as the stored value is at least value;
// a smaller value never overwrites a larger one.
void fetchMax(std::atomic<uint64_t>& target, uint64_t value) {
    uint64_t seen = target.load();
    while (seen < value && !target.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

uint64_t nextSeq() { return gSeq.fetch_add(1); }

void Token::callback(void* self) {
    Token* token = static_cast<Token*>(self);
    // Read before anything else, so that the callback's own bookkeeping does not count as
    // lateness.
    const uint64_t now = token->clock();
    // fetch_add returns the old count, so only the first call records its time; a repeated call
    // shows up in calls alone.
    if (token->calls.fetch_add(1) == 0) token->calledAtMs = now;
    if (token->stopReturned.load()) token->calledAfterStop = true;
    if (token->timer->destroyed.load()) token->calledAfterDestroy = true;
    if (token->timer->single) {
        // Zero: the start has not returned yet, so nothing has replaced it.
        const uint64_t end = token->endSeq.load();
        // A start that began after this one returned has itself returned. With this start at 5 to
        // 6 and another at 7 to 8, the maximum 7 exceeds 6: replaced. Had the other begun at 5
        // while this one ran from 4 to 6, the order inside the timer would be open, and nothing is
        // flagged.
        if (end != 0 && token->timer->maxReturnedBegin.load() > end)
            token->calledAfterReplace = true;
    }
    // Last, because the call sleeps and may block on another timer; the checks above must reflect
    // the moment this callback ran.
    if (token->crossCaller != nullptr) token->crossCaller->crossCall(*token);
}

// Callbacks that call back make chains; they end here.
constexpr int kMaxCrossDepth = 2;

void Load::crossCall(const Token& from) {
    // Counted before mCrossOff is read: run() sets the flag and then waits for zero, so a callback
    // either sees the flag or is waited for. Every way out has to decrement, or run() never
    // settles.
    mCrossInFlight.fetch_add(1);
    // With a single timer the loop below, which looks for a different one, would not end.
    if (mCrossOff.load() || mTimers.size() < 2) {
        mCrossInFlight.fetch_sub(1);
        return;
    }
    // One generator per calling thread, so no lock is needed. It is seeded apart from the workers,
    // so the seed printed with a failure does not determine these choices.
    thread_local std::mt19937 rng(std::random_device{}());
    SharedTimer* other = mTimers[rng() % mTimers.size()];
    while (other == from.timer) other = mTimers[rng() % mTimers.size()];
    mCrossCalls.fetch_add(1);
    // A moment of work first, as a real callback does, so that callbacks of
    // timers due together overlap and their calls meet.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    Token* victim = nullptr;
    if (rng() % 3 == 0) {
        std::lock_guard<std::mutex> lock(mCrossMutex);
        for (size_t tries = 0; tries < 8 && !mCrossTokens.empty() && victim == nullptr; ++tries) {
            // Picks among the 16 newest tokens, which are the likeliest to be pending: with 40
            // tokens, an index from 24 to 39.
            Token* candidate = mCrossTokens[mCrossTokens.size() - 1 -
                                            rng() % std::min<size_t>(mCrossTokens.size(), 16)]
                                       .get();
            // The timer is compared first, so a token of another timer is not claimed in passing.
            // The exchange lets just one callback win the token, so no two write its stopped
            // field.
            if (candidate->timer == other && !candidate->claimed.exchange(true)) victim = candidate;
        }
    }
    if (victim != nullptr) {
        // Not under mCrossMutex: the stop may wait for a callback that
        // starts a token of its own.
        victim->stopped = true;
        if (other->timer->stopTimer(victim) == -1) {
            // A refused stop changes nothing, so the token loses its excuse and drain() and
            // check() expect its call again. It stays claimed, so no other callback tries it.
            victim->stopped = false;
            mCrossFailures.fetch_add(1);
        } else {
            // Set only once the stop has returned: a callback that runs while stopTimer is still
            // waiting is allowed.
            victim->stopReturned = true;
        }
    } else {
        auto token = std::make_unique<Token>();
        token->timer = other;
        token->clock = other->clock;
        token->timeoutMs = 1 + rng() % 50;
        token->depth = from.depth + 1;
        // A worker's token has depth 0 and may call across; its callback starts one of depth 1,
        // which may too; that one starts a token of depth 2, which gets no crossCaller, and the
        // chain ends.
        if (token->depth < kMaxCrossDepth) token->crossCaller = this;
        Token* started = token.get();
        {
            std::lock_guard<std::mutex> lock(mCrossMutex);
            mCrossTokens.push_back(std::move(token));
        }
        // Its record cannot be looked for here: that takes the other
        // timer's lock, outside the library's own cycle check.
        start(started, static_cast<int>(rng() % 2), /*checkFailedStart=*/false);
        // Not a broken rule by itself: a start from a callback may be refused to avoid a cycle of
        // locks, so it is only counted.
        if (started->result == -1) mCrossFailures.fetch_add(1);
    }
    mCrossInFlight.fetch_sub(1);
}

SharedTimer::~SharedTimer() {
    // destroy does not set destroyed, so whoever calls it early must set the flag, or the probe is
    // deleted twice. Callbacks read the flag too, so it belongs after destroy has returned.
    if (!destroyed.load() && destroy) destroy();
}

std::unique_ptr<SharedTimer> makeShared(bool alarm, bool single) {
    return alarm ? makeOf<AlarmTimer>(alarm, single) : makeOf<NonAlarmTimer>(alarm, single);
}

// Only this thread touches own until run() has joined it, hence no lock. Tokens are allocated
// singly, so the pointers given to timers stay valid when the vector grows.
void Load::worker(const LoadPlan& plan, unsigned seed, std::vector<std::unique_ptr<Token>>* own) {
    std::mt19937 rng(seed);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + plan.duration;
    bool busy = true;  // in a burst of a plan with quiet spells
    while (std::chrono::steady_clock::now() < end) {
        if (plan.busyMs > 0) {
            const auto sinceBegin = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin);
            // With busyMs 100 and quietMs 400, 730 ms after the beginning gives 730 % 500 = 230,
            // which is past 100: a quiet spell with 270 ms left to sleep.
            const int64_t inPeriod = sinceBegin.count() % (plan.busyMs + plan.quietMs);
            if (inPeriod >= plan.busyMs) {
                // Each thread's last act in a burst is a start that runs, so
                // that the burst's very last act is one (not a stop of it, a
                // null callback or a refused 0 ms): it runs out in the quiet
                // spell, on every timer a last start reaches.
                if (busy) {
                    own->push_back(std::make_unique<Token>());
                    Token* token = own->back().get();
                    token->timer = mTimers[rng() % mTimers.size()];
                    token->clock = token->timer->clock;
                    token->timeoutMs = 1 + rng() % plan.maxTimeoutMs;
                    start(token, 0, plan.checkFailedStartLeavesNothing);
                    busy = false;
                    continue;
                }
                std::this_thread::sleep_for(
                        std::chrono::milliseconds(plan.busyMs + plan.quietMs - inPeriod));
                continue;
            }
            busy = true;
        }
        // One draw picks the action by thresholds. With the default plan 0 to 49 stops an unknown
        // pointer, 50 to 299 stops an own token and 300 to 999 starts one; a stop also becomes a
        // start while own is empty.
        const unsigned action = rng() % 1000;
        SharedTimer* shared = mTimers[rng() % mTimers.size()];
        if (action < plan.unknownStopPermille) {
            // A pointer this timer never started: nothing, one never started
            // anywhere, or one of this thread's tokens of another timer.
            void* unknown = nullptr;
            const unsigned kind = rng() % 3;
            if (kind == 1) unknown = &gNeverStarted;
            if (kind == 2 && !own->empty()) {
                Token* other = (*own)[rng() % own->size()].get();
                // A token of this same timer would not be unknown, so the pointer then stays null.
                if (other->timer != shared) unknown = other;
            }
            if (shared->timer->stopTimer(unknown) != 0)
                fail("stopTimer of an unknown pointer: not 0");
        } else if (action < plan.stopPermille && !own->empty()) {
            // Mostly the latest tokens, which are likely pending; sometimes
            // an old one, long called or replaced.
            const size_t window = std::min<size_t>(own->size(), 16);
            Token* token = rng() % 4 == 0 ? (*own)[rng() % own->size()].get()
                                          : (*own)[own->size() - 1 - rng() % window].get();
            // A token may be picked again after it was stopped or called; stopTimer must return 0
            // then as well. Unlike a stop from a callback, one from a worker has no excuse to
            // fail.
            token->stopped = true;
            if (token->timer->timer->stopTimer(token) != 0) fail("stopTimer: not 0");
            token->stopReturned = true;
        } else {
            own->push_back(std::make_unique<Token>());
            Token* token = own->back().get();
            token->timer = shared;
            token->clock = shared->clock;
            token->nullCallback = rng() % 1000 < plan.nullCallbackPermille;
            if (rng() % 1000 < plan.crossCallPermille) token->crossCaller = this;
            // Zero timeouts come first; a fifth of the remaining starts get 1 to 50 ms, so that
            // short deadlines stay frequent even when maxTimeoutMs is large. maxTimeoutMs must not
            // be 0, as it is a divisor.
            if (rng() % 1000 < plan.zeroPermille) {
                token->timeoutMs = 0;
            } else if (rng() % 5 == 0) {
                token->timeoutMs = 1 + rng() % 50;
            } else {
                token->timeoutMs = 1 + rng() % plan.maxTimeoutMs;
            }
            start(token, plan.explicitForms ? static_cast<int>(rng() % 3) : 0,
                  plan.checkFailedStartLeavesNothing);
        }
        if (plan.maxPauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (plan.maxPauseMs + 1)));
        }
    }
}

// Failures are collected under the lock and reported later by run() or startOne(), which empty the
// list so that none is reported twice.
void Load::fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mFailuresMutex);
    mFailures.push_back(what);
}

// The sequence numbers and clock readings enclose the library call, so the true moment of the
// start lies between them. Form 1 uses the explicit call that fits the timer's mode; 0 and 2 use
// startTimer.
void Load::start(Token* token, int form, bool checkFailedStart) {
    SharedTimer* shared = token->timer;
    const TimerCallback callback = token->nullCallback ? nullptr : &Token::callback;
    token->beginSeq = nextSeq();
    const uint64_t before = shared->clock();
    if (form == 1) {
        token->result = shared->single
                                ? shared->timer->startTimerSingle(token->timeoutMs, callback, token)
                                : shared->timer->startTimerList(token->timeoutMs, callback, token);
    } else {
        token->result = shared->timer->startTimer(token->timeoutMs, callback, token);
    }
    const uint64_t after = shared->clock();
    token->endSeq = nextSeq();
    // Comes after endSeq is set. A token's own beginSeq is below its endSeq, so it can never mark
    // itself as replaced. Null callbacks are left out because they replace nothing.
    if (!token->nullCallback && shared->single) fetchMax(shared->maxReturnedBegin, token->beginSeq);

    if (token->nullCallback && token->result != -1)
        fail("a start with a null callback did not return -1");
    if (token->result != -1) {
        // The deadline must be the timeout added to some clock value read during the call: with
        // before 1000, after 1003 and 50 ms, anything from 1050 to 1053 passes.
        const int64_t low = static_cast<int64_t>(before + token->timeoutMs);
        const int64_t high = static_cast<int64_t>(after + token->timeoutMs);
        if (token->result < low || token->result > high) {
            std::ostringstream out;
            out << shared->name << ": start of " << token->timeoutMs << " ms returned "
                << token->result << ", not in [" << low << ", " << high << "]";
            fail(out.str());
        }
    } else if (!token->nullCallback && checkFailedStart && shared->holds(token)) {
        fail(shared->name + ": a start that returned -1 left its record pending");
    }
}

Token* Load::startOne(SharedTimer* timer, uint64_t timeoutMs) {
    mTokens.push_back(std::make_unique<Token>());
    Token* token = mTokens.back().get();
    token->timer = timer;
    token->clock = timer->clock;
    token->timeoutMs = timeoutMs;
    start(token, 0, true);
    std::lock_guard<std::mutex> lock(mFailuresMutex);
    for (const std::string& failure : mFailures) ADD_FAILURE() << failure;
    mFailures.clear();
    return token;
}

void Load::run(const LoadPlan& plan) {
    // Callbacks that call each other's timers deadlock where the library lets
    // a cycle of timer locks form; then nothing here would return, the
    // destructors neither: fail and end the process instead.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog;
    if (plan.crossCallPermille > 0) {
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(doneMutex);
            // The predicate guards against spurious wakeups and against a notify sent while done
            // is still false; in both cases the wait goes on to its full time.
            if (doneChanged.wait_for(lock, plan.duration + std::chrono::seconds(30),
                                     [&] { return done; })) {
                return;
            }
            ADD_FAILURE() << "the load has not ended 30 s after its time: deadlocked";
            static_cast<void>(fflush(stdout));
            _exit(1);
        });
    }
    std::vector<std::vector<std::unique_ptr<Token>>> own(plan.threads);
    std::vector<std::thread> threads;
    const unsigned base = std::random_device()();
    for (int i = 0; i < plan.threads; ++i) {
        // Each thread gets its own seed derived from base, which is printed with the failures. The
        // plan goes by reference, which holds because the threads are joined before run() returns.
        threads.emplace_back(&Load::worker, this, std::cref(plan), base + 7919u * i, &own[i]);
    }
    for (std::thread& thread : threads) thread.join();
    for (auto& tokens : own) {
        for (auto& token : tokens) mTokens.push_back(std::move(token));
    }
    // Set after the workers are joined, so cross calls go on for the whole load. It is not set
    // back, so a later run() on the same Load makes none.
    mCrossOff = true;
    // A callback's call that never returns is a deadlock: the watchdog ends it.
    const bool settled = eventually([this] { return mCrossInFlight.load() == 0; });
    {
        // No callback adds tokens once the calls in flight have ended, so the merged list is
        // complete for drain() and check().
        std::lock_guard<std::mutex> lock(mCrossMutex);
        for (auto& token : mCrossTokens) mTokens.push_back(std::move(token));
        mCrossTokens.clear();
    }
    if (watchdog.joinable()) {
        // If calls are still in flight, done stays false and the join below lasts until the
        // watchdog ends the process.
        if (settled) {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
        }
        doneChanged.notify_all();
        watchdog.join();
    }
    std::lock_guard<std::mutex> lock(mFailuresMutex);
    for (const std::string& failure : mFailures)
        ADD_FAILURE() << failure << " (seed " << base << ")";
    mFailures.clear();
}

// Reads plain fields of all tokens, so it may run only after the threads that write them are
// finished.
bool Load::mayStayUncalled(const Token& token) const {
    if (token.stopped || token.timer->destroyed.load()) return true;
    if (!token.timer->single) return false;
    // Replaced: another start with a callback on the same single-mode timer
    // that had not returned before this one began took its place or may have.
    for (const auto& other : mTokens) {
        // Wider than the check in the callback, since overlap is enough. For a token begun at 10,
        // another start that ended at 12 may have replaced it, while one that ended at 9 came
        // before it and cannot have.
        if (other.get() != &token && other->timer == token.timer && !other->nullCallback &&
            other->endSeq.load() > token.beginSeq) {
            return true;
        }
    }
    return false;
}

void Load::drain() {
    std::vector<const Token*> awaited;
    for (const auto& token : mTokens) {
        if (token->result != -1 && !mayStayUncalled(*token)) awaited.push_back(token.get());
    }
    // The result is ignored on purpose: tokens still uncalled when the time is up are reported by
    // check() as lost.
    eventually(
            [&] {
                return std::all_of(awaited.begin(), awaited.end(),
                                   [](const Token* t) { return t->calls.load() > 0; });
            },
            std::chrono::milliseconds(3000 + kLatestCallMs + 500));
}

void Load::check(bool onTime) const {
    struct Broken {
        size_t count = 0;
        std::string examples;
    };
    std::map<std::string, Broken> broken;
    // Groups by rule, so a fault that hits thousands of starts gives one failure with the full
    // count and at most five examples. A token that breaks several rules is counted under each.
    auto note = [&](const std::string& rule, const Token& t) {
        Broken& b = broken[rule];
        if (++b.count <= 5) {
            std::ostringstream out;
            out << "\n  " << t.timer->name << " timeout " << t.timeoutMs << " ms, result "
                << t.result << ", calls " << t.calls.load() << ", called at " << t.calledAtMs.load()
                << (t.calledAtMs.load() >= static_cast<uint64_t>(std::max<int64_t>(t.result, 0))
                            ? " (+"
                            : " (-")
                << (t.result >= 0 ? static_cast<int64_t>(t.calledAtMs.load()) - t.result : 0)
                << " ms)" << (t.stopped ? ", stopped" : "");
            b.examples += out.str();
        }
    };
    for (const auto& owned : mTokens) {
        const Token& t = *owned;
        const int calls = t.calls.load();
        if (calls > 1) note("called more than once", t);
        if (t.calledAfterStop.load()) note("called after its stopTimer returned", t);
        if (t.calledAfterReplace.load()) note("called after a replacing start returned", t);
        if (t.calledAfterDestroy.load()) note("called after its timer was destroyed", t);
        if (t.result == -1) {
            if (calls != 0) note("called although its start returned -1", t);
            continue;
        }
        if (calls == 0) {
            if (!mayStayUncalled(t)) note("never called (lost)", t);
            continue;
        }
        const int64_t at = static_cast<int64_t>(t.calledAtMs.load());
        if (at < t.result) note("called before its deadline", t);
        // A call exactly kLatestCallMs after the deadline still passes.
        if (onTime && at > t.result + kLatestCallMs) {
            note("called later than deadline + " + std::to_string(kLatestCallMs) + " ms", t);
        }
    }
    // Starting from 0 keeps early calls from showing as a negative lateness.
    int64_t latest = 0;
    for (const auto& owned : mTokens) {
        if (owned->result != -1 && owned->calls.load() > 0) {
            latest = std::max(latest,
                              static_cast<int64_t>(owned->calledAtMs.load()) - owned->result);
        }
    }
    printf("%zu starts, %zu returned a deadline, %zu called; latest call %lld ms after its "
           "deadline\n",
           mTokens.size(), succeeded(), called(), static_cast<long long>(latest));
    for (const auto& entry : broken) {
        ADD_FAILURE() << entry.second.count << " of " << mTokens.size() << " starts " << entry.first
                      << ", for example:" << entry.second.examples;
    }
}

size_t Load::succeeded() const {
    return std::count_if(mTokens.begin(), mTokens.end(),
                         [](const std::unique_ptr<Token>& t) { return t->result != -1; });
}

size_t Load::called() const {
    return std::count_if(mTokens.begin(), mTokens.end(),
                         [](const std::unique_ptr<Token>& t) { return t->calls.load() > 0; });
}

// The pointers stay owned by this Load and are valid only as long as it lives.
std::vector<Token*> Load::tokens() const {
    std::vector<Token*> all;
    for (const auto& token : mTokens) all.push_back(token.get());
    return all;
}

}  // namespace load
}  // namespace fpt_test
