// The library's imports are found through its dynamic section: each call it
// makes to libc goes through a slot of its own (a PLT slot, or a GOT slot for
// an address it takes), named by a relocation. Writing such a slot reaches the
// library's calls exactly, whichever way it makes them: a tail call from a
// variant's gettime to clock_gettime goes through the same slot, where a
// decision by return address would see the variant's caller instead.
#include "library_binding.h"

#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace fpt_virtual {

namespace {

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
#elif defined(__arm__)
constexpr unsigned kJumpSlot = R_ARM_JUMP_SLOT;
constexpr unsigned kGlobDat = R_ARM_GLOB_DAT;
#elif defined(__i386__)
constexpr unsigned kJumpSlot = R_386_JMP_SLOT;
constexpr unsigned kGlobDat = R_386_GLOB_DAT;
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

// Guarded by the caller: VirtualTime binds and restores on one thread, one
// instance at a time, and the binding at load comes before any.
std::vector<Saved> gSaved;

struct Library {
    ElfW(Addr) base = 0;
    const ElfW(Dyn) * dynamic = nullptr;
};

bool isTheLibrary(const char* path) {
    if (path == nullptr) return false;
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    return strncmp(name, "libfingerprint_timer.so", strlen("libfingerprint_timer.so")) == 0;
}

Library findLibrary() {
    Library library;
    dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* out) {
                if (!isTheLibrary(info->dlpi_name)) return 0;
                auto* found = static_cast<Library*>(out);
                found->base = info->dlpi_addr;
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
                        // ELF gives addresses as integers.
                        // NOLINTNEXTLINE(performance-no-int-to-ptr)
                        found->dynamic = reinterpret_cast<const ElfW(Dyn)*>(
                                info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    }
                }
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

class Binder {
  public:
    Binder(const Library& library, const Tables& tables, const Import* imports, size_t count)
        : mLibrary(library),
          mTables(tables),
          mImports(imports),
          mCount(count) {}

    template <class R>
    bool bindAll(const R* relocations, size_t bytes) {
        if (relocations == nullptr) return true;
        for (size_t i = 0; i < bytes / sizeof(R); ++i) {
            if (!bind(relocations[i].r_offset, relocations[i].r_info)) return false;
        }
        return true;
    }
    int bound() const { return mBound; }

  private:
    template <class Info>
    bool bind(ElfW(Addr) offset, Info info) {
        const unsigned type = relType(info);
        if (type != kJumpSlot && type != kGlobDat) return true;
        const char* name = mTables.strings + mTables.symbols[relSym(info)].st_name;
        for (size_t i = 0; i < mCount; ++i) {
            if (strcmp(name, mImports[i].name) != 0) continue;
            // NOLINTNEXTLINE(performance-no-int-to-ptr): ELF gives addresses as integers
            void** slot = reinterpret_cast<void**>(mLibrary.base + offset);
            if (!makeWritable(slot)) return false;
            gSaved.push_back({slot, __atomic_load_n(slot, __ATOMIC_ACQUIRE)});
            __atomic_store_n(slot, mImports[i].replacement, __ATOMIC_RELEASE);
            ++mBound;
        }
        return true;
    }

    const Library& mLibrary;
    const Tables& mTables;
    const Import* mImports;
    size_t mCount;
    int mBound = 0;
};

}  // namespace

int bindLibraryImports(const Import* imports, size_t count, const char** why) {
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
    Binder binder(library, tables, imports, count);
    bool ok = true;
    if (tables.jumpIsRela) {
        ok = binder.bindAll(static_cast<const Rela*>(tables.jumpRelocations), tables.jumpBytes);
    } else {
        ok = binder.bindAll(static_cast<const Rel*>(tables.jumpRelocations), tables.jumpBytes);
    }
    ok = ok && binder.bindAll(tables.rela, tables.relaBytes) &&
         binder.bindAll(tables.rel, tables.relBytes);
    if (!ok) {
        restoreLibraryImports();
        *why = "the pages of libfingerprint_timer.so's import slots cannot be made writable";
        return -1;
    }
    return binder.bound();
}

void restoreLibraryImports() {
    // In reverse, so that a slot bound twice ends with its first value.
    for (auto saved = gSaved.rbegin(); saved != gSaved.rend(); ++saved) {
        __atomic_store_n(saved->slot, saved->value, __ATOMIC_RELEASE);
    }
    gSaved.clear();
}

void keepLibraryImports() { gSaved.clear(); }

}  // namespace fpt_virtual
