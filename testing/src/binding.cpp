// The library's imports are found through its dynamic section: each call it
// makes to libc goes through a slot of its own (a PLT slot, or a GOT slot for
// an address it takes), named by a relocation. Writing such a slot reaches the
// library's calls exactly, whichever way it makes them: a tail call from a
// variant's gettime to clock_gettime goes through the same slot, where a
// decision by return address would see the variant's caller instead.
#include "binding.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kit_abort.h"

namespace fpt_virtual {

RealCalls gReal = {};

namespace {

// kAbsolute: a pointer in data, as in a vtable of a class derived from one
// of the library's.
#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
constexpr unsigned kAbsolute = R_X86_64_64;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
constexpr unsigned kAbsolute = R_AARCH64_ABS64;
#elif defined(__arm__)
constexpr unsigned kJumpSlot = R_ARM_JUMP_SLOT;
constexpr unsigned kGlobDat = R_ARM_GLOB_DAT;
constexpr unsigned kAbsolute = R_ARM_ABS32;
#elif defined(__i386__)
constexpr unsigned kJumpSlot = R_386_JMP_SLOT;
constexpr unsigned kGlobDat = R_386_GLOB_DAT;
constexpr unsigned kAbsolute = R_386_32;
#else
#error "fingerprint_timer_testing: no relocation types for this architecture"
#endif

#if defined(__LP64__)
using Rel = Elf64_Rel;
using Rela = Elf64_Rela;
inline unsigned relType(ElfW(Xword) info) { return ELF64_R_TYPE(info); }
inline unsigned relSym(ElfW(Xword) info) { return ELF64_R_SYM(info); }
#else
using Rel = Elf32_Rel;
using Rela = Elf32_Rela;
inline unsigned relType(ElfW(Word) info) { return ELF32_R_TYPE(info); }
inline unsigned relSym(ElfW(Word) info) { return ELF32_R_SYM(info); }
#endif

struct Saved {
    void** slot;
    void* value;
};

// What the VirtualTime's bindings replaced, in order. Guarded by the caller:
// VirtualTime binds and restores on one thread, one instance at a time, and
// the binding at load comes before any.
std::vector<Saved> gSaved;

struct Library {
    ElfW(Addr) base = 0;
    const ElfW(Dyn) * dynamic = nullptr;
    const char* path = nullptr;
};

bool isTheLibrary(const char* path) {
    if (path == nullptr) return false;
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    return strncmp(name, "libfingerprint_timer.so", strlen("libfingerprint_timer.so")) == 0;
}

// A loaded module as the loader lists it; `dynamic` null if it has none.
Library moduleOf(const struct dl_phdr_info* info) {
    Library module;
    module.base = info->dlpi_addr;
    module.path = info->dlpi_name;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): ELF gives addresses as integers
            module.dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr +
                                                                info->dlpi_phdr[i].p_vaddr);
        }
    }
    return module;
}

Library findLibrary() {
    Library library;
    dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* out) {
                if (!isTheLibrary(info->dlpi_name)) return 0;
                *static_cast<Library*>(out) = moduleOf(info);
                return 1;
            },
            &library);
    return library;
}

// glibc's loader relocates the addresses in a dynamic section in place;
// bionic's leaves them relative to the load address.
template <class T>
const T* addressOf(const Library& library, ElfW(Addr) value) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ELF gives addresses as integers
    return reinterpret_cast<const T*>(value < library.base ? library.base + value : value);
}

bool makeWritable(void** slot) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(slot) & ~(page - 1);
    // Left writable afterwards: under full RELRO the page is read-only after
    // loading, and other slots on it may be rebound later in the process.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a page address, rounded as an integer
    return mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE) == 0;
}

struct Tables {
    const ElfW(Sym) * symbols = nullptr;
    const char* strings = nullptr;
    const void* jumpRelocations = nullptr;  // DT_JMPREL
    size_t jumpBytes = 0;
    bool jumpIsRela = false;
    const Rela* rela = nullptr;  // DT_RELA: GOT slots of addresses taken
    size_t relaBytes = 0;
    const Rel* rel = nullptr;  // DT_REL
    size_t relBytes = 0;
};

Tables readTables(const Library& library) {
    Tables tables;
    for (const ElfW(Dyn)* entry = library.dynamic; entry->d_tag != DT_NULL; ++entry) {
        const ElfW(Addr) value = entry->d_un.d_ptr;
        switch (entry->d_tag) {
            case DT_SYMTAB: tables.symbols = addressOf<ElfW(Sym)>(library, value); break;
            case DT_STRTAB: tables.strings = addressOf<char>(library, value); break;
            case DT_JMPREL: tables.jumpRelocations = addressOf<char>(library, value); break;
            case DT_PLTRELSZ: tables.jumpBytes = entry->d_un.d_val; break;
            case DT_PLTREL: tables.jumpIsRela = entry->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables.rela = addressOf<Rela>(library, value); break;
            case DT_RELASZ: tables.relaBytes = entry->d_un.d_val; break;
            case DT_REL: tables.rel = addressOf<Rel>(library, value); break;
            case DT_RELSZ: tables.relBytes = entry->d_un.d_val; break;
            default: break;
        }
    }
    return tables;
}

// Calls visit(slot, type, name) for every relocation of a PLT, GOT or data
// slot in `module`; stops at the first false.
template <class Visit>
bool forEachSlot(const Library& module, const Tables& tables, Visit visit) {
    auto all = [&](const auto* relocations, size_t bytes) {
        if (relocations == nullptr) return true;
        for (size_t i = 0; i < bytes / sizeof(*relocations); ++i) {
            const unsigned type = relType(relocations[i].r_info);
            if (type != kJumpSlot && type != kGlobDat && type != kAbsolute) continue;
            const char* name =
                    tables.strings + tables.symbols[relSym(relocations[i].r_info)].st_name;
            // NOLINTNEXTLINE(performance-no-int-to-ptr): ELF gives addresses as integers
            void** slot = reinterpret_cast<void**>(module.base + relocations[i].r_offset);
            if (!visit(slot, type, name)) return false;
        }
        return true;
    };
    const bool jumps =
            tables.jumpIsRela
                    ? all(static_cast<const Rela*>(tables.jumpRelocations), tables.jumpBytes)
                    : all(static_cast<const Rel*>(tables.jumpRelocations), tables.jumpBytes);
    return jumps && all(tables.rela, tables.relaBytes) && all(tables.rel, tables.relBytes);
}

// Writes `value` into `slot`, remembering what it held if it is to be put
// back.
bool rebind(void** slot, void* value, Lifetime lifetime) {
    if (!makeWritable(slot)) return false;
    if (lifetime == Lifetime::kVirtualTime) {
        gSaved.push_back({slot, __atomic_load_n(slot, __ATOMIC_ACQUIRE)});
    }
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    return true;
}

// Puts back the slots saved since `mark`, the latest first.
void restoreSince(size_t mark) {
    while (gSaved.size() > mark) {
        __atomic_store_n(gSaved.back().slot, gSaved.back().value, __ATOMIC_RELEASE);
        gSaved.pop_back();
    }
}

// The loaded modules other than the library that have a dynamic section.
std::vector<Library> otherModules() {
    std::vector<Library> modules;
    dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* out) {
                if (isTheLibrary(info->dlpi_name)) return 0;
                const Library module = moduleOf(info);
                if (module.dynamic != nullptr) {
                    static_cast<std::vector<Library>*>(out)->push_back(module);
                }
                return 0;
            },
            &modules);
    return modules;
}

int bindImports(const Binding& binding, const char** why) {
    const Library library = findLibrary();
    if (library.dynamic == nullptr) {
        *why = "libfingerprint_timer.so is not loaded in this process";
        return -1;
    }
    const Tables tables = readTables(library);
    if (tables.symbols == nullptr || tables.strings == nullptr) {
        *why = "libfingerprint_timer.so has no dynamic symbol table";
        return -1;
    }
    const size_t mark = gSaved.size();
    int bound = 0;
    const bool ok = forEachSlot(library, tables, [&](void** slot, unsigned type, const char* name) {
        if (type == kAbsolute) return true;
        for (size_t i = 0; i < binding.count; ++i) {
            if (strcmp(name, binding.slots[i].symbol) != 0) continue;
            if (!rebind(slot, binding.slots[i].replacement, binding.lifetime)) return false;
            ++bound;
        }
        return true;
    });
    if (!ok) {
        restoreSince(mark);
        *why = "the pages of libfingerprint_timer.so's import slots cannot be made writable";
        return -1;
    }
    return bound;
}

int bindCallers(const Binding& binding, const char** why) {
    Slot* entries = binding.slots;
    const size_t count = binding.count;
    void* handle = openLibrary();
    if (handle == nullptr) {
        *why = "libfingerprint_timer.so is not loaded in this process";
        return -1;
    }
    // One the compiler did not emit (an abstract class's complete-object
    // constructor) has no callers either.
    for (size_t i = 0; i < count; ++i) entries[i].original = dlsym(handle, entries[i].symbol);
    const size_t mark = gSaved.size();
    int bound = 0;
    bool ok = true;
    // A call through a PLT slot not yet resolved holds the resolver's stub:
    // its name alone says where it goes. A GOT or data slot must hold the
    // library's definition itself.
    for (const Library& module : otherModules()) {
        const Tables tables = readTables(module);
        if (tables.symbols == nullptr || tables.strings == nullptr) continue;
        ok = ok && forEachSlot(module, tables, [&](void** slot, unsigned type, const char* name) {
                 for (size_t i = 0; i < count; ++i) {
                     if (entries[i].original == nullptr || strcmp(name, entries[i].symbol) != 0) {
                         continue;
                     }
                     if (type != kJumpSlot &&
                         __atomic_load_n(slot, __ATOMIC_ACQUIRE) != entries[i].original) {
                         continue;
                     }
                     if (!rebind(slot, entries[i].replacement, binding.lifetime)) return false;
                     ++bound;
                 }
                 return true;
             });
    }
    // A virtual call through a Timer& goes through the library's own vtables.
    for (size_t v = 0; ok && v < binding.vtableCount; ++v) {
        auto* table = static_cast<void**>(dlsym(handle, binding.vtables[v]));
        if (table == nullptr) continue;
        // Past the offset to the top and the typeinfo.
        void** slots = table + 2;
        for (size_t s = 0; ok && s < binding.vtableSlots; ++s) {
            for (size_t i = 0; i < count; ++i) {
                if (entries[i].original == nullptr ||
                    __atomic_load_n(&slots[s], __ATOMIC_ACQUIRE) != entries[i].original) {
                    continue;
                }
                ok = rebind(&slots[s], entries[i].replacement, binding.lifetime);
                ++bound;
                break;
            }
        }
    }
    dlclose(handle);
    if (!ok) {
        restoreSince(mark);
        *why = "the pages of the slots that reach libfingerprint_timer.so cannot be made writable";
        return -1;
    }
    return bound;
}

// The modules whose own calls stay as they are under kEveryOtherModule: the
// C library and the loader (their internal calls are theirs), and the
// sanitizers' runtimes, whose interceptors the hooks forward to.
bool keepsItsOwnCalls(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;  // the program itself
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    static const char* const kKept[] = {"libc.so",    "libc-",      "ld-linux",   "ld-",
                                        "libpthread", "linux-vdso", "linux-gate", "libasan",
                                        "libtsan",    "libubsan",   "liblsan",    "libclang_rt"};
    for (const char* kept : kKept) {
        if (strncmp(name, kept, strlen(kept)) == 0) return true;
    }
    return false;
}

// The slots a module has for a binding's symbols, found once: scanning every
// relocation of the C++ runtime on each VirtualTime would cost more than a
// test. Keyed by the module's load and the binding's table; guarded as gSaved.
struct Found {
    std::string path;  // with `dynamic`, the module
    const ElfW(Dyn) * dynamic;
    const Slot* table;
    std::vector<std::pair<void**, size_t>> slots;  // slot, index in the table
};
std::vector<Found> gFound;

const Found& slotsOf(const Library& module, const Binding& binding) {
    for (const Found& found : gFound) {
        if (found.dynamic == module.dynamic && found.table == binding.slots &&
            found.path == (module.path != nullptr ? module.path : "")) {
            return found;
        }
    }
    Found found = {module.path != nullptr ? module.path : "", module.dynamic, binding.slots, {}};
    const Tables tables = readTables(module);
    if (tables.symbols == nullptr || tables.strings == nullptr) {
        gFound.push_back(found);
        return gFound.back();
    }
    // The symbols this module has slots for among those named, for `onlyWith`.
    std::vector<const char*> names;
    auto named = [&](const char* name) {
        for (size_t i = 0; i < binding.count; ++i) {
            if (strcmp(name, binding.slots[i].symbol) == 0) return true;
        }
        return false;
    };
    forEachSlot(module, tables, [&](void** slot, unsigned type, const char* name) {
        if (type == kAbsolute || !named(name)) return true;
        names.push_back(name);
        for (size_t i = 0; i < binding.count; ++i) {
            if (strcmp(name, binding.slots[i].symbol) == 0) found.slots.emplace_back(slot, i);
        }
        return true;
    });
    auto hasSlot = [&](const char* symbol) {
        for (const char* name : names) {
            if (strcmp(name, symbol) == 0) return true;
        }
        return false;
    };
    std::vector<std::pair<void**, size_t>> kept;
    for (const auto& entry : found.slots) {
        const char* with = binding.slots[entry.second].onlyWith;
        if (with == nullptr || hasSlot(with)) kept.push_back(entry);
    }
    found.slots.swap(kept);
    gFound.push_back(found);
    return gFound.back();
}

int bindEveryOther(const Binding& binding, const char** why) {
    const size_t mark = gSaved.size();
    int bound = 0;
    std::vector<Library> modules;
    dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* out) {
                if (isTheLibrary(info->dlpi_name) || keepsItsOwnCalls(info->dlpi_name)) return 0;
                const Library module = moduleOf(info);
                if (module.dynamic != nullptr) {
                    static_cast<std::vector<Library>*>(out)->push_back(module);
                }
                return 0;
            },
            &modules);
    for (const Library& module : modules) {
        for (const auto& entry : slotsOf(module, binding).slots) {
            if (!rebind(entry.first, binding.slots[entry.second].replacement, binding.lifetime)) {
                restoreSince(mark);
                *why = "the pages of the process's import slots cannot be made writable";
                return -1;
            }
            ++bound;
        }
    }
    return bound;
}

}  // namespace

void* openLibrary() {
    const Library library = findLibrary();
    return library.path != nullptr ? dlopen(library.path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
}

int bind(const Binding& binding, const char** why) {
    // What the replacements forward to, before the first of them can run.
    if (binding.lifetime == Lifetime::kVirtualTime) resolveRealCalls();
    switch (binding.modules) {
        case Modules::kTheLibrarysImports: return bindImports(binding, why);
        case Modules::kCallersOfTheLibrary: return bindCallers(binding, why);
        case Modules::kEveryOtherModule: return bindEveryOther(binding, why);
    }
    return -1;
}

void restoreVirtualTimeBindings() { restoreSince(0); }

void* firstDefinition(const char* name) {
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) fail("cannot find %s in the process", name);
    return symbol;
}

void* definitionIfAny(const char* name) { return dlsym(RTLD_DEFAULT, name); }

void resolveRealCalls() {
    if (gReal.usleep != nullptr) return;
#define FPT_RESOLVE(name) \
    gReal.name = reinterpret_cast<decltype(gReal.name)>(firstDefinition(#name))
    FPT_RESOLVE(clock_gettime);
    FPT_RESOLVE(timerfd_create);
    FPT_RESOLVE(timerfd_settime);
    FPT_RESOLVE(timerfd_gettime);
    FPT_RESOLVE(epoll_create);
    FPT_RESOLVE(epoll_ctl);
    FPT_RESOLVE(epoll_wait);
    FPT_RESOLVE(read);
    FPT_RESOLVE(close);
    FPT_RESOLVE(eventfd);
    FPT_RESOLVE(pthread_create);
    FPT_RESOLVE(pthread_mutex_lock);
    FPT_RESOLVE(pthread_mutex_trylock);
    FPT_RESOLVE(pthread_mutex_timedlock);
#define FPT_RESOLVE_IF_ANY(name) \
    gReal.name = reinterpret_cast<decltype(gReal.name)>(definitionIfAny(#name))
    FPT_RESOLVE_IF_ANY(pthread_mutex_clocklock);
    FPT_RESOLVE_IF_ANY(pthread_mutex_timedlock_monotonic_np);
#undef FPT_RESOLVE_IF_ANY
    FPT_RESOLVE(pthread_mutex_unlock);
    FPT_RESOLVE(pthread_mutex_init);
    FPT_RESOLVE(pthread_mutex_destroy);
    FPT_RESOLVE(pthread_join);
    FPT_RESOLVE(pthread_detach);
    FPT_RESOLVE(pthread_cond_wait);
    FPT_RESOLVE(pthread_cond_timedwait);
    gReal.pthread_cond_clockwait = reinterpret_cast<decltype(gReal.pthread_cond_clockwait)>(
            dlsym(RTLD_DEFAULT, "pthread_cond_clockwait"));
    FPT_RESOLVE(pthread_cond_signal);
    FPT_RESOLVE(pthread_cond_broadcast);
    FPT_RESOLVE(sched_yield);
    FPT_RESOLVE(nanosleep);
    FPT_RESOLVE(clock_nanosleep);
    FPT_RESOLVE(sleep);
    FPT_RESOLVE(usleep);  // last: the mark that all are found
#undef FPT_RESOLVE
}

}  // namespace fpt_virtual
