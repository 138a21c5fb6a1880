// The platform log, silenced: the library logs every step of every timer,
// which would flood the output and take most of the explorer's time. The
// executable exports this definition, so the library's calls bind to it.
#include <android/log.h>

extern "C" int __android_log_print(int /*prio*/, const char* /*tag*/, const char* /*fmt*/, ...) {
    return 0;
}
