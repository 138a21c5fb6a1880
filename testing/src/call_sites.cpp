// Symbolising return addresses for reports. With libdw (FPT_HAVE_LIBDW: its
// header at build time, libdw.so.1 loaded at the first report) a session
// over the process's modules gives each address its function from the
// module's symbol table (exported or not) and its file and line from the
// debug information; without it, dladdr gives exported names and the
// module. libdw is loaded, not linked: a module linked into the test would
// be one more whose import slots every VirtualTime binds, and its lock
// calls would reach the hooks. Nothing here runs before a report but
// capture().
#include "call_sites.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <map>
#include <mutex>

#include "kit_scope.h"

#if defined(FPT_HAVE_LIBDW)
#include <elfutils/libdwfl.h>
#endif

namespace fpt_sites {

namespace {

struct Symbol {
    std::string function;  // demangled, or "" if unknown
    std::string file;      // the source file's base name, or ""
    int line = 0;
    std::string module;  // the module's base name
    uintptr_t offset = 0;
    bool service = false;
};

// Everything below guarded by gMutex; a report is rare, so one lock for all.
fpt_sync::KitMutex gMutex;
auto& gSymbols = *new std::map<const void*, Symbol>;

const char* baseName(const char* path) {
    if (path == nullptr) return "?";
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string demangle(const char* name) {
    if (name == nullptr) return std::string();
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && demangled != nullptr ? demangled : name;
    free(demangled);
    return text;
}

// Without argument lists and "(anonymous namespace)::", which say nothing a
// file:line does not: "Service::onA()", "Test::TestBody()::{lambda()#1}".
std::string shorten(const std::string& name) {
    static const std::string kAnonymous = "(anonymous namespace)::";
    std::string text;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, kAnonymous.size(), kAnonymous) == 0) {
            i += kAnonymous.size() - 1;
            continue;
        }
        if (name[i] != '(') {
            text += name[i];
            continue;
        }
        // "operator()" keeps its own pair; any other list is emptied.
        int depth = 0;
        size_t j = i;
        for (; j < name.size(); ++j) {
            depth += name[j] == '(' ? 1 : name[j] == ')' ? -1 : 0;
            if (depth == 0) break;
        }
        text += "()";
        i = j;
    }
    for (size_t at; (at = text.find("() const")) != std::string::npos;) text.erase(at + 2, 6);
    return text;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The kit's own code is linked into the test program, so it is told by its
// names: its namespaces, and its public entry points.
bool kitOrRuntimeFunction(const std::string& function) {
    static const char* const kPrefixes[] = {
            "fpt_virtual::",
            "fpt_sync::",
            "fpt_controlled::",
            "fpt_names::",
            "fpt_sites::",
            "std::",
            "__gthread",
            "__gthr",
            "__gnu_cxx::",
            "__cxa",
            "__cxx",
            "__libc",
            "__pthread",
            "pthread_",
            "start_thread",
            "clone",
            "backtrace",
            "_dl_",
            "__interceptor",
            "__tsan",
            "__asan",
            "__ubsan",
            "__sanitizer",
            "__sanitizer::",
            "testing::internal::",
            "void testing::internal::",
            "aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime::",
            "aidl::vendor::oakra::hardware::biometrics::fingerprint::exploreSeeds",
            "aidl::vendor::oakra::hardware::biometrics::fingerprint::explore(",
            "aidl::vendor::oakra::hardware::biometrics::fingerprint::exploring_detail",
            "aidl::vendor::oakra::hardware::biometrics::fingerprint::nameInReports",
            "fpt_forwarding_library_call",
    };
    // A function template's name begins with its return type ("long
    // fpt_virtual::start<0>(...)", "void std::__invoke_impl<...>(...)",
    // "decltype(...) std::__1::__invoke<...>(...)").
    std::string name = function;
    if (startsWith(name, "decltype(")) {
        int depth = 0;
        size_t end = 0;
        for (; end < name.size(); ++end) {
            depth += name[end] == '(' ? 1 : name[end] == ')' ? -1 : 0;
            if (depth == 0 && name[end] == ')') break;
        }
        name = end + 2 <= name.size() ? name.substr(end + 2) : std::string();
    }
    const size_t space = name.find(' ');
    if (space != std::string::npos && space < name.find_first_of("(<")) {
        name = name.substr(space + 1);
    }
    for (const char* prefix : kPrefixes) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

bool runtimeModule(const char* module) {
    static const char* const kModules[] = {"libc.so",    "libc-",
                                           "libstdc++",  "libc++",
                                           "libgcc_s",   "ld-linux",
                                           "ld-",        "libpthread",
                                           "libtsan",    "libasan",
                                           "libubsan",   "libdw",
                                           "libelf",     "libfingerprint_timer",
                                           "linux-vdso", "libm.so",
                                           "libunwind"};
    for (const char* prefix : kModules) {
        if (strncmp(module, prefix, strlen(prefix)) == 0) return true;
    }
    return false;
}

#if defined(FPT_HAVE_LIBDW)
// The calls of libdw's the reports make, found in libdw.so.1.
struct Libdw {
    decltype(&dwfl_begin) begin;
    decltype(&dwfl_end) end;
    decltype(&dwfl_linux_proc_report) procReport;
    decltype(&dwfl_report_end) reportEnd;
    decltype(&dwfl_linux_proc_find_elf) findElf;
    decltype(&dwfl_standard_find_debuginfo) findDebuginfo;
    decltype(&dwfl_addrmodule) addrModule;
    decltype(&dwfl_module_info) moduleInfo;
    decltype(&dwfl_module_addrname) addrName;
    decltype(&dwfl_module_getsrc) getSrc;
    decltype(&dwfl_lineinfo) lineInfo;
    // A module without .debug_aranges (clang's default): its units searched.
    decltype(&dwfl_module_getdwarf) getDwarf;
    decltype(&dwarf_nextcu) nextCu;
    decltype(&dwarf_offdie) offDie;
    decltype(&dwarf_haspc) hasPc;
    decltype(&dwarf_getsrc_die) srcDie;
    decltype(&dwarf_linesrc) lineSrc;
    decltype(&dwarf_lineno) lineNo;
};

// Guarded by gMutex; made at the first report.
bool gLibdwTried = false;
Libdw gLibdw;
Dwfl* gDwfl = nullptr;

template <class F>
bool find(void* module, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(module, name));
    return *function != nullptr;
}

bool loadLibdwLocked() {
    void* module = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return false;
    Libdw& l = gLibdw;
    return find(module, "dwfl_begin", &l.begin) && find(module, "dwfl_end", &l.end) &&
           find(module, "dwfl_linux_proc_report", &l.procReport) &&
           find(module, "dwfl_report_end", &l.reportEnd) &&
           find(module, "dwfl_linux_proc_find_elf", &l.findElf) &&
           find(module, "dwfl_standard_find_debuginfo", &l.findDebuginfo) &&
           find(module, "dwfl_addrmodule", &l.addrModule) &&
           find(module, "dwfl_module_info", &l.moduleInfo) &&
           find(module, "dwfl_module_addrname", &l.addrName) &&
           find(module, "dwfl_module_getsrc", &l.getSrc) &&
           find(module, "dwfl_lineinfo", &l.lineInfo) &&
           find(module, "dwfl_module_getdwarf", &l.getDwarf) &&
           find(module, "dwarf_nextcu", &l.nextCu) && find(module, "dwarf_offdie", &l.offDie) &&
           find(module, "dwarf_haspc", &l.hasPc) && find(module, "dwarf_getsrc_die", &l.srcDie) &&
           find(module, "dwarf_linesrc", &l.lineSrc) && find(module, "dwarf_lineno", &l.lineNo);
}

// The line of `address` by the unit that covers it, for a module whose
// units no address table lists.
Dwarf_Line* lineByUnit(Dwfl_Module* module, uintptr_t address) {
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = gLibdw.getDwarf(module, &bias);
    if (dwarf == nullptr) return nullptr;
    const Dwarf_Addr at = address - bias;
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    size_t header = 0;
    while (gLibdw.nextCu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (gLibdw.offDie(dwarf, offset + header, &unit) != nullptr &&
            gLibdw.hasPc(&unit, at) == 1) {
            return gLibdw.srcDie(&unit, at);
        }
        offset = next;
    }
    return nullptr;
}

Dwfl* dwflLocked() {
    if (gDwfl != nullptr || gLibdwTried) return gDwfl;
    gLibdwTried = true;
    if (!loadLibdwLocked()) return nullptr;
    static char* debugPath = nullptr;
    static Dwfl_Callbacks callbacks = {};
    callbacks.find_elf = gLibdw.findElf;
    callbacks.find_debuginfo = gLibdw.findDebuginfo;
    callbacks.debuginfo_path = &debugPath;
    Dwfl* dwfl = gLibdw.begin(&callbacks);
    if (dwfl == nullptr) return nullptr;
    if (gLibdw.procReport(dwfl, getpid()) != 0 || gLibdw.reportEnd(dwfl, nullptr, nullptr) != 0) {
        gLibdw.end(dwfl);
        return nullptr;
    }
    gDwfl = dwfl;
    return gDwfl;
}

bool fromLibdw(uintptr_t address, Symbol* symbol) {
    Dwfl* dwfl = dwflLocked();
    if (dwfl == nullptr) return false;
    Dwfl_Module* module = gLibdw.addrModule(dwfl, address);
    if (module == nullptr) return false;
    Dwarf_Addr start = 0;
    const char* path =
            gLibdw.moduleInfo(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    symbol->module = baseName(path);
    symbol->offset = address - static_cast<uintptr_t>(start);
    symbol->function = demangle(gLibdw.addrName(module, address));
    if (Dwfl_Line* line = gLibdw.getSrc(module, address)) {
        int lineNo = 0;
        const char* file = gLibdw.lineInfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr);
        if (file != nullptr) {
            symbol->file = baseName(file);
            symbol->line = lineNo;
        }
    } else if (Dwarf_Line* line = lineByUnit(module, address)) {
        int lineNo = 0;
        const char* file = gLibdw.lineSrc(line, nullptr, nullptr);
        if (file != nullptr && gLibdw.lineNo(line, &lineNo) == 0) {
            symbol->file = baseName(file);
            symbol->line = lineNo;
        }
    }
    return true;
}
#endif

// `pc` is a return address, `address` the byte before it.
void fromDladdr(const void* pc, uintptr_t address, Symbol* symbol) {
    Dl_info info = {};
    if (dladdr(static_cast<const char*>(pc) - 1, &info) == 0) {
        symbol->module = "?";
        symbol->offset = address;
        return;
    }
    symbol->module = baseName(info.dli_fname);
    symbol->offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
    symbol->function = demangle(info.dli_sname);
}

const Symbol& symbolLocked(void* pc) {
    auto it = gSymbols.find(pc);
    if (it != gSymbols.end()) return it->second;
    Symbol symbol;
    // A return address points past its call: the call's line is the byte
    // before.
    const uintptr_t address = reinterpret_cast<uintptr_t>(pc) - 1;
#if defined(FPT_HAVE_LIBDW)
    if (!fromLibdw(address, &symbol)) fromDladdr(pc, address, &symbol);
#else
    fromDladdr(pc, address, &symbol);
#endif
    symbol.service = !runtimeModule(symbol.module.c_str()) &&
                     (symbol.function.empty() || !kitOrRuntimeFunction(symbol.function));
    return gSymbols.emplace(pc, std::move(symbol)).first->second;
}

// "stopUnderLock() (failure_report_test.cpp:57)"; without a line the module,
// without a name the module and offset.
std::string frameText(const Symbol& symbol) {
    char offset[64];
    static_cast<void>(snprintf(offset, sizeof(offset), "%s+0x%zx", symbol.module.c_str(),
                               static_cast<size_t>(symbol.offset)));
    if (symbol.function.empty()) return offset;
    const std::string function = shorten(symbol.function);
    if (!symbol.file.empty()) {
        return function + " (" + symbol.file + ":" + std::to_string(symbol.line) + ")";
    }
    return function + " (" + symbol.module + ")";
}

}  // namespace

Frames capture(const void* caller, int most) {
    Frames frames;
    frames.count = backtrace(frames.pc, std::min(most, kFrames));
    if (caller == nullptr) return frames;
    for (int i = 0; i < frames.count; ++i) {
        if (frames.pc[i] != caller) continue;
        std::copy(frames.pc + i, frames.pc + frames.count, frames.pc);
        frames.count -= i;
        break;
    }
    return frames;
}

Frames single(const void* pc) {
    Frames frames;
    if (pc != nullptr) {
        frames.pc[0] = const_cast<void*>(pc);
        frames.count = 1;
    }
    return frames;
}

std::string serviceSite(const Frames& frames, int most) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    std::string text;
    std::string last;
    int shown = 0;
    for (int i = 0; i < frames.count && shown < most; ++i) {
        const Symbol& symbol = symbolLocked(frames.pc[i]);
        if (!symbol.service) continue;
        // The service's call of the library may be given twice: as the
        // call's site and as a frame of the stack.
        std::string frame = frameText(symbol);
        if (frame == last) continue;
        if (shown++ > 0) text += " < ";
        text += frame;
        last = std::move(frame);
    }
    return text.empty() ? "an unknown place" : text;
}

std::string firstServiceFrame(const Frames& frames) {
    const std::string site = serviceSite(frames, 1);
    return site == "an unknown place" ? std::string() : site;
}

bool linesKnown() {
#if defined(FPT_HAVE_LIBDW)
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    return dwflLocked() != nullptr;
#else
    return false;
#endif
}

void prepare() {
    void* pc[1];
    static_cast<void>(backtrace(pc, 1));
}

}  // namespace fpt_sites
