// The style of the kit's death tests: thread-safe where the child can
// execute the test program afresh. Any test's thread, before EXPECT_DEATH.
#ifndef FINGERPRINT_TIMER_TESTS_DEATH_TESTS_H
#define FINGERPRINT_TIMER_TESTS_DEATH_TESTS_H

namespace fpt_test {

// Death tests of the kit run in the thread-safe style, whose child executes
// the test program afresh, where that can be done: under user-mode emulation
// (qemu-arm without binfmt_misc) the child cannot execute an ARM program, and
// they run in the default style, which the tests allow for by making every
// VirtualTime inside the child.
void threadSafeDeathTestsWherePossible();

}  // namespace fpt_test

#endif
