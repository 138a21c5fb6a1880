// A test program that uses the installed testing kit and nothing of the
// library itself, as a test whose timers all live in the code under test
// does: the kit must keep libfingerprint_timer linked, or VirtualTime aborts
// with "libfingerprint_timer.so is not loaded". Moves the virtual clocks and
// checks that they moved exactly. Exit status 0 on success.
#include <fingerprint_timer_testing.h>
#include <stdio.h>

using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

int main() {
    VirtualTime time;
    const uint64_t boot = time.bootTimeMs();
    const uint64_t monotonic = time.monotonicTimeMs();
    time.advance(1500);
    time.suspend(60000);
    const uint64_t bootMoved = time.bootTimeMs() - boot;
    const uint64_t monotonicMoved = time.monotonicTimeMs() - monotonic;
    if (bootMoved != 61500 || monotonicMoved != 1500) {
        fprintf(stderr, "boot time moved %llu ms and monotonic time %llu ms, not 61500 and 1500\n",
                static_cast<unsigned long long>(bootMoved),
                static_cast<unsigned long long>(monotonicMoved));
        return 1;
    }
    printf("virtual time moved 61500 ms of boot time, 1500 ms of monotonic time\n");
    return 0;
}
