// explore()'s child process: forked for one exploration, it runs the seeds
// and tells the test's process over a pipe what happened (records below);
// what it prints goes to a file the test's process reads once it has ended.
// Calls the seed loop (exploration.cpp) and the system.
#define FINGERPRINT_TIMER_EXPLORING_NO_GTEST
#include "explore_process.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace fpt_explore {

namespace {

// A record: its kind, a space, its payload's length in decimal, a newline,
// the payload.
constexpr char kSeed = 'S';     // the seed that begins, in decimal
constexpr char kCheck = 'C';    // file, newline, line, newline, message
constexpr char kVerdict = 'V';  // failed seed seedsRun steps, newline, failure

// The pipe's writing end in the child; -1 in any other process. Written
// once, by the child's exploring thread, before the seeds.
std::atomic<int> gPipe{-1};
// The file fds 1 and 2 write to in the child, or -1 where they are left to
// the test's. Like gPipe.
int gCapture = -1;

// What the seeds print at most, kept in the failure: the end of it.
constexpr size_t kOutputKept = size_t{256} * 1024;

// Any thread of the child: the body's threads run one at a time, so two
// records never mix.
void send(char kind, const std::string& payload) {
    const int pipe = gPipe.load();
    if (pipe < 0) return;
    std::string record(1, kind);
    record += ' ' + std::to_string(payload.size()) + '\n' + payload;
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t written = write(pipe, record.data() + done, record.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // the test's process is gone
        done += static_cast<size_t>(written);
    }
}

bool environmentSays(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

// How the child ended, as a failure says it.
std::string howItEnded(int status) {
    char text[160];
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        static_cast<void>(snprintf(text, sizeof(text), "was killed by signal %d (%s)", signal,
                                   strsignal(signal)));
    } else if (WIFEXITED(status)) {
        static_cast<void>(snprintf(text, sizeof(text), "exited with status %d before its verdict",
                                   WEXITSTATUS(status)));
    } else {
        static_cast<void>(snprintf(text, sizeof(text), "ended (wait status %d)", status));
    }
    return text;
}

// What the child printed since its seed began: the file's end, from a line's
// start. The test's thread, once the child has ended.
std::string capturedOutput(int capture) {
    struct stat about = {};
    if (capture < 0 || fstat(capture, &about) != 0 || about.st_size <= 0) return std::string();
    const auto size = static_cast<size_t>(about.st_size);
    const size_t from = size > kOutputKept ? size - kOutputKept : 0;
    std::string output(size - from, '\0');
    size_t done = 0;
    while (done < output.size()) {
        const ssize_t got = pread(capture, &output[done], output.size() - done,
                                  static_cast<off_t>(from + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    output.resize(done);
    if (from > 0) {
        const size_t line = output.find('\n');
        output = "[...]\n" + (line == std::string::npos ? output : output.substr(line + 1));
    }
    return output;
}

// The child: runs the seeds and never returns.
[[noreturn]] void runChild(const ExploreOptions& options,
                           const std::function<void(VirtualTime&)>& body,
                           const ExploreFramework& framework, int pipe, int capture) {
    gPipe = pipe;
    if (capture >= 0) {
        gCapture = capture;
        static_cast<void>(dup2(capture, STDOUT_FILENO));
        static_cast<void>(dup2(capture, STDERR_FILENO));
        // Unbuffered, so that what a seed printed is in the file when it ends.
        static_cast<void>(setvbuf(stdout, nullptr, _IONBF, 0));
    }
    if (framework.begin) {
        framework.begin(
                [](const char* file, int line, const char* message) {
                    send(kCheck, std::string(file != nullptr ? file : "") + '\n' +
                                         std::to_string(line) + '\n' + message);
                },
                true);
    }
    const ExploreResult result =
            exploreSeeds(options, body, framework.failed, framework.testFilter);
    char head[96];
    static_cast<void>(snprintf(head, sizeof(head), "%d %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                               result.failed ? 1 : 0, result.failedSeed, result.seedsRun,
                               result.steps));
    send(kVerdict, head + result.failure);
    // Nothing of the test's process is the child's to end: no destructors,
    // no handlers at exit, no result file.
    _exit(0);
}

// The records the test's process has of its child.
struct Heard {
    bool seedBegan = false;
    uint64_t seed = 0;  // the latest that began
    bool verdict = false;
    ExploreResult result;
};

// Handles one record. The test's thread.
void hear(char kind, const std::string& payload, const ExploreFramework& framework, Heard* heard) {
    if (kind == kSeed) {
        heard->seedBegan = true;
        heard->seed = strtoull(payload.c_str(), nullptr, 10);
    } else if (kind == kCheck) {
        const size_t fileEnd = payload.find('\n');
        const size_t lineEnd = payload.find('\n', fileEnd + 1);
        if (fileEnd == std::string::npos || lineEnd == std::string::npos) return;
        const std::string file = payload.substr(0, fileEnd);
        const int line = static_cast<int>(strtol(payload.c_str() + fileEnd + 1, nullptr, 10));
        if (framework.reportCheck) {
            framework.reportCheck(file.empty() ? nullptr : file.c_str(), line,
                                  payload.substr(lineEnd + 1));
        }
    } else if (kind == kVerdict) {
        // "failed failedSeed seedsRun steps\n", as the child wrote it.
        const char* at = payload.c_str();
        char* end = nullptr;
        uint64_t fields[4] = {};
        for (uint64_t& field : fields) {
            field = strtoull(at, &end, 10);
            if (end == at) return;
            at = end;
        }
        heard->verdict = true;
        heard->result.failed = fields[0] != 0;
        heard->result.failedSeed = fields[1];
        heard->result.seedsRun = fields[2];
        heard->result.steps = fields[3];
        const size_t head = payload.find('\n');
        heard->result.failure = head == std::string::npos ? "" : payload.substr(head + 1);
    }
}

// Reads the child's records until it closes the pipe (it has ended).
void listen(int pipe, const ExploreFramework& framework, Heard* heard) {
    std::string pending;
    char buffer[PIPE_BUF];
    for (;;) {
        const ssize_t got = read(pipe, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        for (;;) {
            const size_t newline = pending.find('\n');
            if (newline == std::string::npos || newline < 2) break;
            const size_t length = strtoull(pending.c_str() + 2, nullptr, 10);
            if (pending.size() < newline + 1 + length) break;
            hear(pending[0], pending.substr(newline + 1, length), framework, heard);
            pending.erase(0, newline + 1 + length);
        }
    }
}

}  // namespace

bool inChild() { return gPipe.load() >= 0; }

void seedBegins(uint64_t seed) {
    if (gCapture >= 0) {
        // Both descriptors share the file's offset with gCapture. Where the
        // file cannot be cut, the seed's output comes after the earlier's.
        const int cut = ftruncate(gCapture, 0);
        static_cast<void>(cut);
        static_cast<void>(lseek(gCapture, 0, SEEK_SET));
    }
    send(kSeed, std::to_string(seed));
}

}  // namespace fpt_explore

ExploreResult link_fingerprint_timer_exploring_to_call_explore(
        const ExploreOptions& options, const std::function<void(VirtualTime&)>& body,
        const ExploreFramework& framework) {
    if (options.inProcess || fpt_explore::environmentSays("FPT_EXPLORE_IN_PROCESS")) {
        if (framework.begin) {
            framework.begin(nullptr, false);
        }
        return exploreSeeds(options, body, framework.failed, framework.testFilter);
    }
    // Refused before a child is made, so that the misuse is told as such.
    ExploreResult refused;
    uint64_t first = 0;
    uint64_t count = 0;
    if (fpt_explore::refused(options, &first, &count, &refused)) return refused;
    const bool showOutput = fpt_explore::environmentSays("FPT_EXPLORE_SHOW_OUTPUT");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        refused.failed = true;
        refused.failure = std::string("explore(): no pipe to a child process: ") + strerror(errno);
        return refused;
    }
    FILE* file = showOutput ? nullptr : tmpfile();
    const int capture = file != nullptr ? fileno(file) : -1;
    // What the test's process has buffered would be written twice.
    static_cast<void>(fflush(nullptr));
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        fpt_explore::runChild(options, body, framework, ends[1], capture);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        if (file != nullptr) static_cast<void>(fclose(file));
        refused.failed = true;
        refused.failure = std::string("explore(): no child process: ") + strerror(errno);
        return refused;
    }
    fpt_explore::Heard heard;
    fpt_explore::listen(ends[0], framework, &heard);
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string output = fpt_explore::capturedOutput(capture);
    if (file != nullptr) static_cast<void>(fclose(file));

    ExploreResult result = heard.result;
    const char* shown =
            showOutput ? "(its output is above: FPT_EXPLORE_SHOW_OUTPUT=1)\n" : "its output:\n";
    const std::string printed = output.empty() && !showOutput ? "(nothing)\n" : output;
    if (!heard.verdict) {
        result.failed = true;
        if (heard.seedBegan) {
            result.failedSeed = heard.seed;
            result.seedsRun = heard.seed - first + 1;
            result.failure = fpt_explore::seedLine(options, heard.seed, framework.testFilter) +
                             "the seed's process " + fpt_explore::howItEnded(status) + "; " +
                             shown + printed;
        } else {
            result.failure = "the exploration's process " + fpt_explore::howItEnded(status) +
                             " before its first seed; " + shown + printed;
        }
    } else if (result.failed && result.seedsRun > 0) {
        // The seed's schedule comes last; its output (the library's log
        // lines, a sanitizer's report) before it.
        const size_t schedule = result.failure.find("the seed's schedule:\n");
        const std::string lines = result.failure.substr(0, schedule);
        const std::string rest =
                schedule == std::string::npos ? "" : result.failure.substr(schedule);
        result.failure = lines + (output.empty() && !showOutput ? "" : shown + output) + rest;
    }
    return result;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
