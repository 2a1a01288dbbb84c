/*
 * Tracks the images loaded into the process, so that a crash address can be matched to its image
 * and the log lists each load and unload. In normal running, RZRCTRBinaryImageSync compares the
 * loader's images with those known and passes each difference to a queue, which updates a fixed
 * table of nodes and writes a line to the log file. At crash time the loader's own list is read
 * again through fault-safe reads into static storage, and its differences from the table are
 * logged. Address lookups use that list while it is in use, otherwise the table.
 * RZRCTRBinaryImageInit must run first, as it gathers the program facts the crash path relies on.
 */
#include "services/crash/RZRCTRBinaryImage.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRHex.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRSDKLog.h"

namespace {

// The path is owned here because the loader's string can vanish with the image. In a stored entry
// details.path is null; it is pointed at an owned string only for the length of a call.
struct TrackedImage {
    RZRCTRBinaryImageDetails details;
    std::string path;
};

// The images reported so far, by base; only RZRCTRBinaryImageSync uses it.
struct Tracker {
    std::mutex mutex;
    std::map<std::uintptr_t, TrackedImage> images;
};
Tracker& tracker() {
    // Allocated once and not destroyed, so it can still be used while static objects are being
    // torn down at exit.
    static auto* instance = new Tracker();
    return *instance;
}

std::string programPath() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// The build-id note of the image, hex-encoded into out, its first bytes
// kept in the node. The notes are read through the fault-safe read: at crash
// time the image may be going away.
void readBuildId(const dl_phdr_info& info, char* out, RZRCTRBinaryImageRuntimeNode* node) {
    // The text is empty unless a build id is found and read, so callers can use it in any case.
    out[0] = '\0';
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info.dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        std::uintptr_t cursor = info.dlpi_addr + header.p_vaddr;
        std::size_t remaining = header.p_memsz;
        while (remaining >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) note;
            if (!RZRCTRReadMemory(cursor, &note, sizeof note)) break;
            const std::size_t nameSize = (note.n_namesz + 3u) & ~std::size_t{3};
            const std::size_t descSize = (note.n_descsz + 3u) & ~std::size_t{3};
            // Subtracting from the remaining bytes, header first and then name, keeps the check
            // from wrapping. A note that does not fit ends the walk of this segment.
            if (nameSize > remaining - sizeof note || descSize > remaining - sizeof note - nameSize)
                break;
            char name[4];
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && note.n_descsz > 0 &&
                RZRCTRReadMemory(cursor + sizeof note, name, sizeof name) &&
                std::memcmp(name, "GNU", 4) == 0) {
                // Sized so that two digits a byte and the terminator fit the UUID text; a longer
                // build id is cut to this length.
                std::uint8_t id[(kRZRCTRBinaryImageUUIDLength - 1) / 2];
                const std::size_t length = std::min<std::size_t>(note.n_descsz, sizeof id);
                if (!RZRCTRReadMemory(cursor + sizeof note + nameSize, id, length)) return;
                RZRCTRSafeHexToString(id, length, out);
                // The node may keep fewer bytes than the text shows, as its own array sets the
                // limit. sameImage compares these bytes, not the text.
                node->buildIdLength =
                    static_cast<std::uint8_t>(std::min(length, sizeof node->buildId));
                std::memcpy(node->buildId, id, node->buildIdLength);
                return;
            }
            cursor += sizeof note + nameSize + descSize;
            remaining -= sizeof note + nameSize + descSize;
        }
    }
}

// The .eh_frame start named by an .eh_frame_hdr's encoded pointer.
const void* ehFrameFromHeader(const void* headerAddress) {
    // Four leading bytes (version, then three encodings) and up to eight for the pointer itself.
    // Reading them all at once means a single fault-safe read covers every case below.
    std::uint8_t header[12];
    if (headerAddress == nullptr ||
        !RZRCTRReadMemory(reinterpret_cast<std::uintptr_t>(headerAddress), header, sizeof header) ||
        header[0] != 1)
        return nullptr;
    const std::uint8_t encoding = header[1];
    const std::uint8_t* field = header + 4;
    const std::uintptr_t fieldAddress = reinterpret_cast<std::uintptr_t>(headerAddress) + 4;
    std::int64_t value = 0;
    // The low four bits give the stored width and sign, the next three the address it is relative
    // to. With encoding 0x1b and a header at 0x1000, the signed 4-byte field is at 0x1004; a value
    // of 0x3c gives 0x1040.
    switch (encoding & 0x0f) {
        case 0x03: {  // udata4
            std::uint32_t v;
            std::memcpy(&v, field, 4);
            value = v;
            break;
        }
        case 0x0b: {  // sdata4
            std::int32_t v;
            std::memcpy(&v, field, 4);
            value = v;
            break;
        }
        case 0x04:
        case 0x0c: {  // udata8, sdata8
            std::memcpy(&value, field, 8);
            break;
        }
        default:
            return nullptr;
    }
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            value += static_cast<std::int64_t>(fieldAddress);
            break;
        // Relative to the start of the header itself, not to the field four bytes in.
        case 0x30:
            value += static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(headerAddress));
            break;
        default:
            return nullptr;
    }
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value));
}

void fillDetails(const dl_phdr_info& info, RZRCTRBinaryImageDetails* details) {
    *details = RZRCTRBinaryImageDetails{};
    ElfW(Addr) lowest = ~ElfW(Addr){0};
    ElfW(Addr) codeEnd = 0;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info.dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            // The address that file offset 0 would have: a segment at 0x401000 with offset 0x1000
            // gives 0x400000. That is where the ELF header sits, even if the first segment listed
            // begins further in.
            lowest = std::min(lowest, header.p_vaddr - header.p_offset);
            if ((header.p_flags & PF_X) != 0)
                codeEnd = std::max(codeEnd, header.p_vaddr + header.p_memsz);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            details->node.ehFrameHeader =
                reinterpret_cast<const void*>(info.dlpi_addr + header.p_vaddr);
        }
    }
    // Without a loadable segment the marker value would otherwise be added to the load address.
    if (lowest == ~ElfW(Addr){0}) lowest = 0;
    details->node.baseAddress = info.dlpi_addr + lowest;
    // Reaches to the end of the last executable segment, so data placed after the code is not
    // covered. An image without code gets size 0 and matches no address.
    details->node.size = codeEnd > lowest ? codeEnd - lowest : 0;
    details->node.ehFrame = ehFrameFromHeader(details->node.ehFrameHeader);
    // Neither table's length is written down anywhere: each is bounded by
    // the end of the segment that holds it.
    const auto segmentRest = [&](const void* pointer) -> std::uint64_t {
        const auto address = reinterpret_cast<ElfW(Addr)>(pointer);
        for (int i = 0; pointer != nullptr && i < info.dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info.dlpi_phdr[i];
            const ElfW(Addr) start = info.dlpi_addr + header.p_vaddr;
            // Only bytes backed by the file count, since the zero-filled tail holds no table. A
            // segment at 0x1000 with 0x800 file bytes leaves 0x200 for a table at 0x1600.
            if (header.p_type == PT_LOAD && address >= start && address < start + header.p_filesz)
                return start + header.p_filesz - address;
        }
        return 0;
    };
    details->node.ehFrameSize = segmentRest(details->node.ehFrame);
    details->node.ehFrameHeaderSize = segmentRest(details->node.ehFrameHeader);
    // A length of 0 means the pointer lies in no loadable segment, so it is dropped and readers
    // need only test for null.
    if (details->node.ehFrameSize == 0) details->node.ehFrame = nullptr;
    if (details->node.ehFrameHeaderSize == 0) details->node.ehFrameHeader = nullptr;
    details->vmaddr_slide = static_cast<std::intptr_t>(info.dlpi_addr);
    details->slice.startAddress = reinterpret_cast<const std::uint8_t*>(details->node.baseAddress);
    details->slice.cputype = RZRCTRMachOSliceGetCurrent().cputype;
    details->slice.cpusubtype = RZRCTRMachOSliceGetCurrent().cpusubtype;
    // Borrowed from the loader and good only while the image stays; loadedImages copies the text
    // and clears this pointer.
    details->path = info.dlpi_name;
    readBuildId(info, details->uuidString, &details->node);
}

// The device and inode of the image's file; crash-time safe.
void readFileIdentity(const char* path, RZRCTRBinaryImageRuntimeNode* node) {
    struct stat status {};
    // On failure device and inode keep their zeros, which sameImage takes as "not known".
    if (path == nullptr || path[0] == '\0' || ::stat(path, &status) != 0) return;
    node->device = status.st_dev;
    node->inode = status.st_ino;
}

// Whether two nodes at one base stand for the same file. What cannot be told
// apart counts as the same.
bool sameImage(const RZRCTRBinaryImageRuntimeNode& a, const RZRCTRBinaryImageRuntimeNode& b) {
    // The build id decides when both nodes have one, so a rebuilt library at the same base counts
    // as another image. Device and inode are consulted only when an id is missing.
    if (a.buildIdLength != 0 && b.buildIdLength != 0)
        return a.buildIdLength == b.buildIdLength &&
               std::memcmp(a.buildId, b.buildId, a.buildIdLength) == 0;
    if (a.inode != 0 && b.inode != 0) return a.device == b.device && a.inode == b.inode;
    return true;
}

std::vector<TrackedImage> loadedImages() {
    std::vector<TrackedImage> images;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) {
            auto* list = static_cast<std::vector<TrackedImage>*>(context);
            TrackedImage image;
            fillDetails(*info, &image.details);
            image.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            list->push_back(std::move(image));
            return 0;
        },
        &images);
    // The file lookups wait until the iteration is over, so the loader is not held up by file
    // access.
    for (TrackedImage& image : images) {
        // The loader lists the program first and without a name, so only the front entry gets the
        // program's path. Other nameless images keep an empty one.
        if (image.path.empty() && &image == &images.front()) image.path = programPath();
        readFileIdentity(image.path.c_str(), &image.details.node);
        image.details.path = nullptr;
    }
    return images;
}

// Without a queue the block runs at once on the caller, so the order of changes is that of the
// calls. With one, the changes rely on the queue running its blocks in turn.
void runOnQueue(std::function<void()> block) {
    if (auto queue = RZRCTRContextBinaryImagesQueue()) {
        queue->async(std::move(block));
    } else {
        block();
    }
}

// What crash-time code knows of the program without asking anything that
// could fault or lock: kept at set-up.
struct ProgramFacts {
    std::uintptr_t headers = 0;
    std::size_t headerCount = 0;
    // The loader's own list, as it tells debuggers through the program's
    // DT_DEBUG entry.
    std::uintptr_t loaderList = 0;
    char path[PATH_MAX] = {};
};
ProgramFacts gProgram;

std::uintptr_t findLoaderList() {
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(gProgram.headers);
    std::uintptr_t bias = 0;
    const ElfW(Phdr)* dynamic = nullptr;
    for (std::size_t i = 0; headers != nullptr && i < gProgram.headerCount; ++i) {
        // The load bias is where the headers really are minus where the file puts them: 0x5550040
        // against 0x40 gives 0x5550000. A program without PT_PHDR keeps a bias of 0.
        if (headers[i].p_type == PT_PHDR) bias = gProgram.headers - headers[i].p_vaddr;
        if (headers[i].p_type == PT_DYNAMIC) dynamic = &headers[i];
    }
    if (dynamic == nullptr) return 0;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(bias + dynamic->p_vaddr);
    // The segment's size bounds the walk as well, in case the closing DT_NULL is absent.
    for (std::size_t i = 0; i < dynamic->p_memsz / sizeof(ElfW(Dyn)); ++i) {
        if (entry[i].d_tag == DT_NULL) break;
        if (entry[i].d_tag == DT_DEBUG) return static_cast<std::uintptr_t>(entry[i].d_un.d_ptr);
    }
    return 0;
}

// The loader's list as read at crash time; in use while a crash is recorded.
RZRCTRBinaryImageRuntimeNode gLoaderNodes[kRZRCTRBinaryImageNodeCount];
// Entries below this count are filled in. The storage is static so that reading the list needs no
// allocation during a crash.
std::size_t gLoaderNodeCount;
bool gLoaderNodesInUse;

// Sizes a stack array in the crash path; an object with more headers is left out, not read in
// part.
constexpr int kMaxProgramHeaders = 64;
// Namespaces of the loader (each has its own list) followed at most.
constexpr int kMaxNamespaces = 16;

// The program headers of the object the loader lists at bias, copied through
// the fault-safe read: the program's from the auxiliary vector, any other's
// from the ELF header at its base.
int copyProgramHeaders(std::uintptr_t bias, bool program, ElfW(Phdr) * headers) {
    std::uintptr_t at = gProgram.headers;
    std::size_t count = gProgram.headerCount;
    if (!program) {
        ElfW(Ehdr) elf;
        // The program's headers do not come this way. For others the ELF header must be readable
        // at the bias itself, with the usual magic and entry size, or the object yields no
        // headers.
        if (!RZRCTRReadMemory(bias, &elf, sizeof elf) ||
            std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_phentsize != sizeof(ElfW(Phdr)))
            return 0;
        at = bias + elf.e_phoff;
        count = elf.e_phnum;
    }
    // The limit is tested before the copy, since the destination has room for kMaxProgramHeaders
    // entries. A result of 0 makes the caller skip the object.
    if (at == 0 || count == 0 || count > kMaxProgramHeaders) return 0;
    return RZRCTRReadMemory(at, headers, count * sizeof(ElfW(Phdr))) ? static_cast<int>(count) : 0;
}

// Tells whether the table already had this image, so that only images loaded since then get a
// "load" line. A size of 0 marks a slot still being filled or cleared and does not count. Without
// a table the answer is false for every image.
bool trackedAtSetUp(const RZRCTRBinaryImageRuntimeNode* table,
                    const RZRCTRBinaryImageRuntimeNode& loaded) {
    for (std::size_t i = 0; table != nullptr && i < kRZRCTRBinaryImageNodeCount; ++i)
        if (__atomic_load_n(&table[i].baseAddress, __ATOMIC_ACQUIRE) == loaded.baseAddress &&
            __atomic_load_n(&table[i].size, __ATOMIC_ACQUIRE) != 0 && sameImage(table[i], loaded))
            return true;
    return false;
}

// The opposite check: a tracked image missing from the fresh list has been unloaded. The same base
// alone is not enough, as another file may have taken its place.
bool inLoaderList(const RZRCTRBinaryImageRuntimeNode& tracked) {
    for (std::size_t i = 0; i < gLoaderNodeCount; ++i)
        if (gLoaderNodes[i].baseAddress == tracked.baseAddress && sameImage(gLoaderNodes[i], tracked))
            return true;
    return false;
}

// One load or unload line at crash time, in the shape the queue writes.
void recordCrashTimeChange(RZRCTRFile* file, bool* opened, bool loaded, const char* path,
                           std::size_t pathLength, const RZRCTRBinaryImageDetails& details) {
    // Opened on the first change only, so a crash without image changes leaves the log untouched.
    // After a failed open the flag stays false and the next change tries again.
    if (!*opened) {
        const RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
        if (readonly == nullptr || readonly->binaryimage.path == nullptr ||
            !RZRCTRFileInitWithPathMode(file, readonly->binaryimage.path, true, false))
            return;
        *opened = true;
    }
    RZRCTRFileOpenSection(file, loaded ? "load" : "unload");
    RZRCTRFileOpenHash(file);
    // The length is passed along because the name may come straight from the loader's memory.
    // Unload lines have no path, as the nodes do not keep one.
    if (pathLength > 0) {
        RZRCTRFileWriteStringEntryWithLength(file, "path", path, pathLength);
    } else {
        RZRCTRFileWriteStringEntry(file, "path", nullptr);
    }
    RZRCTRBinaryImageRecordDetails(file, details);
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}

RZRCTRBinaryImageRuntimeNode* nodes() {
    RZRCTRReadWriteContext* writable = _rzrctrContext.writable;
    return writable != nullptr ? writable->binaryImage.nodes : nullptr;
}

}  // namespace

void RZRCTRBinaryImageInit(RZRCTRBinaryImageReadOnlyContext* context,
                           RZRCTRBinaryImageReadWriteContext* state) {
    // Taken from the auxiliary vector now, since the crash path must find the headers without
    // asking the system.
    gProgram.headers = static_cast<std::uintptr_t>(::getauxval(AT_PHDR));
    gProgram.headerCount = static_cast<std::size_t>(::getauxval(AT_PHNUM));
    gProgram.loaderList = findLoaderList();
    const std::string program = programPath();
    // The copy stops one byte short of the zeroed array, so the path stays terminated even when
    // cut.
    std::memcpy(gProgram.path, program.c_str(), std::min(program.size(), sizeof gProgram.path - 1));
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    state->file = RZRCTRFile{};
    // Only the pointer goes into the block, so the context's path must stay valid until the queue
    // has run it.
    const char* path = context->path;
    runOnQueue([path] {
        if (!RZRCTRUnlinkIfExists(path)) {
            RZRCTRSDKLogError("Unable to reset the binary image log file %s", path);
        }
        bool didOpen = false;
        // Left open on purpose: RZRCTRBinaryImageRecordSlice then finds the file open and does not
        // close it, so the lines of the first sync share one opening. The block queued at the end
        // closes it.
        if (!RZRCTRBinaryImageOpenIfNeeded(&didOpen)) {
            RZRCTRSDKLogError("Error: Unable to open the binary image log file during init");
        }
    });
    {
        // A new context has an empty table: every loaded image is new to it.
        std::lock_guard lock(tracker().mutex);
        tracker().images.clear();
    }
    // Called after the lock above is released, because it takes the same mutex, which is not
    // recursive.
    RZRCTRBinaryImageSync();
    runOnQueue([] { RZRCTRFileClose(&_rzrctrContext.writable->binaryImage.file); });
}

void RZRCTRBinaryImageSync() {
    std::lock_guard lock(tracker().mutex);
    auto& known = tracker().images;
    std::map<std::uintptr_t, TrackedImage> now;
    // If two images report the same base, the first one listed is kept.
    for (TrackedImage& image : loadedImages())
        now.emplace(image.details.node.baseAddress, std::move(image));
    // Unloads go first: when another file now sits at a known base, the old entry is logged as
    // unloaded and erased, so the loop below treats the newcomer as a load. It also frees table
    // slots before new ones are claimed.
    for (auto it = known.begin(); it != known.end();) {
        const auto present = now.find(it->first);
        if (present == now.end() ||
            !sameImage(present->second.details.node, it->second.details.node)) {
            RZRCTRBinaryImageDetails details = it->second.details;
            details.path = it->second.path.c_str();
            RZRCTRBinaryImageChanged(false, details);
            it = known.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [base, image] : now) {
        if (known.count(base) != 0) continue;
        RZRCTRBinaryImageDetails details = image.details;
        details.path = image.path.c_str();
        RZRCTRBinaryImageChanged(true, details);
        known.emplace(base, std::move(image));
    }
}

void RZRCTRBinaryImageWaitForPendingChanges() {
    // An empty block run synchronously returns once the changes queued before it are done. Without
    // a queue they ran inline, so there is nothing to wait for.
    if (auto queue = RZRCTRContextBinaryImagesQueue()) queue->sync([] {});
}

void RZRCTRBinaryImageChanged(bool loaded, const RZRCTRBinaryImageDetails& details) {
    // The loader's strings may be gone by the time the queue runs.
    auto copy = std::make_shared<std::pair<RZRCTRBinaryImageDetails, std::string>>(
        details, details.path != nullptr ? details.path : "");
    runOnQueue([loaded, copy] {
        // The pointer is set inside the block and aims at the string in the same shared pair,
        // which stays put however often the block is copied.
        copy->first.path = copy->second.c_str();
        RZRCTRBinaryImageStoreNode(loaded, copy->first);
        RZRCTRBinaryImageRecordSlice(loaded, copy->first);
    });
}

bool RZRCTRBinaryImageDetailsForBase(std::uintptr_t base, RZRCTRBinaryImageDetails* details) {
    // Walks the loader's images afresh and does not use the table, so pending queue work makes no
    // difference. The path in the result is null.
    for (const TrackedImage& image : loadedImages()) {
        if (image.details.node.baseAddress != base) continue;
        *details = image.details;
        return true;
    }
    return false;
}

void RZRCTRBinaryImageStoreNode(bool loaded, const RZRCTRBinaryImageDetails& details) {
    RZRCTRBinaryImageRuntimeNode* table = nodes();
    if (table == nullptr) {
        RZRCTRSDKLogError("Error: Writable context is NULL");
        return;
    }
    const std::uintptr_t base = details.node.baseAddress;
    // A base of 0 marks a free slot: a load looks for one of those, an unload for the slot holding
    // its own base.
    const std::uintptr_t searched = loaded ? 0 : base;
    for (std::size_t i = 0; i < kRZRCTRBinaryImageNodeCount; ++i) {
        RZRCTRBinaryImageRuntimeNode& node = table[i];
        if (__atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE) != searched) continue;
        std::uintptr_t expected = searched;
        if (loaded) {
            // Claiming the base atomically keeps two loads out of one slot; the loser goes on to
            // the next. The size is still 0 here, so lookups pass the slot by while its fields are
            // written.
            if (!__atomic_compare_exchange_n(&node.baseAddress, &expected, base, false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                continue;
            node.ehFrame = details.node.ehFrame;
            node.ehFrameSize = details.node.ehFrameSize;
            node.ehFrameHeader = details.node.ehFrameHeader;
            node.ehFrameHeaderSize = details.node.ehFrameHeaderSize;
            node.unwindInfo = details.node.unwindInfo;
            node.unwindInfoSize = details.node.unwindInfoSize;
            node.crashInfo = details.node.crashInfo;
            std::memcpy(node.buildId, details.node.buildId, sizeof node.buildId);
            node.buildIdLength = details.node.buildIdLength;
            node.device = details.node.device;
            node.inode = details.node.inode;
            // Size last: until then the node matches no address.
            __atomic_store_n(&node.size, details.node.size, __ATOMIC_RELEASE);
            return;
        }
        // Unloading: the node stops matching before its fields go.
        __atomic_store_n(&node.size, std::uint64_t{0}, __ATOMIC_RELEASE);
        node.ehFrame = nullptr;
        node.ehFrameSize = 0;
        node.ehFrameHeader = nullptr;
        node.ehFrameHeaderSize = 0;
        node.unwindInfo = nullptr;
        node.unwindInfoSize = 0;
        node.crashInfo = nullptr;
        node.buildIdLength = 0;
        node.device = 0;
        node.inode = 0;
        // The base is given up last, so no load can claim the slot while its fields are still
        // being cleared.
        if (!__atomic_compare_exchange_n(&node.baseAddress, &expected, std::uintptr_t{0}, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            RZRCTRSDKLogError("Error: Failed to swap during image unload");
        }
        return;
    }
    // Reached when a load finds the table full or an unload finds no such base.
    // RZRCTRBinaryImageChanged still writes the log line, but an image that did not fit cannot be
    // found through the table.
    RZRCTRSDKLogWarn("Error: Unable to track a %s node %p", loaded ? "loaded" : "unloaded",
                     reinterpret_cast<void*>(base));
}

bool RZRCTRBinaryImageOpenIfNeeded(bool* didOpen) {
    if (didOpen != nullptr) *didOpen = false;
    if (_rzrctrContext.writable == nullptr || _rzrctrContext.readonly == nullptr) return false;
    RZRCTRFile* file = &_rzrctrContext.writable->binaryImage.file;
    // An open file counts as success with didOpen false. That tells the caller the file belongs to
    // someone else and must be left open.
    if (RZRCTRFileIsOpen(file)) return true;
    if (!RZRCTRFileInitWithPathMode(file, _rzrctrContext.readonly->binaryimage.path, true, false))
        return false;
    if (didOpen != nullptr) *didOpen = true;
    return true;
}

void RZRCTRBinaryImageRecordSlice(bool loaded, const RZRCTRBinaryImageDetails& details) {
    bool didOpen = false;
    if (!RZRCTRBinaryImageOpenIfNeeded(&didOpen)) {
        RZRCTRSDKLogError("Error: unable to open binary image log file");
        return;
    }
    RZRCTRFile* file = &_rzrctrContext.writable->binaryImage.file;
    RZRCTRFileOpenSection(file, loaded ? "load" : "unload");
    RZRCTRFileOpenHash(file);
    const std::string path = details.path != nullptr ? details.path : "";
    RZRCTRFileWriteStringEntry(file, "path", path.empty() ? nullptr : path.c_str());
    // For "/Apps/Foo.framework/Versions/A/Foo" the three steps up give "/Apps/Foo.framework". The
    // bundle is looked up only for loads, and not for paths beginning with "/System".
    if (loaded && path.rfind("/System", 0) != 0 && path.find(".framework") != std::string::npos) {
        // <bundle>.framework/Versions/<v>/<binary>: the bundle is three up.
        const std::filesystem::path bundlePath =
            std::filesystem::path(path).parent_path().parent_path().parent_path();
        if (auto bundle = NSBundle::bundleWithPath(bundlePath.string())) {
            for (const auto& [key, entry] :
                 {std::pair{"CFBundleIdentifier", "bundle_id"},
                  std::pair{"CFBundleVersion", "build_version"},
                  std::pair{"CFBundleShortVersionString", "display_version"}}) {
                const Value* value = bundle->objectForInfoDictionaryKey(key);
                const auto text = value != nullptr ? value->asString() : std::nullopt;
                // Missing and empty texts are left out of the line, so a reader of the log must
                // not count on these keys.
                if (text && !text->empty()) RZRCTRFileWriteStringEntry(file, entry, text->c_str());
            }
        }
    }
    RZRCTRBinaryImageRecordDetails(file, details);
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
    // Closes only what this call opened; during set-up the file stays open for the lines that
    // follow.
    if (didOpen) RZRCTRFileClose(file);
}

void RZRCTRBinaryImageRecordDetails(RZRCTRFile* file, const RZRCTRBinaryImageDetails& details) {
    // The crash path passes its own file and the queue the context's, so the file is checked here
    // and not assumed open.
    if (file == nullptr || !RZRCTRFileIsOpen(file)) {
        RZRCTRSDKLogError("Error: file is invalid");
        return;
    }
    RZRCTRFileWriteStringEntry(file, "uuid", details.uuidString);
    RZRCTRFileWriteUInt64Entry(file, "base", details.node.baseAddress);
    RZRCTRFileWriteUInt64Entry(file, "size", details.node.size);
}

bool RZRCTRBinaryImageRecordMainExecutable(RZRCTRFile* file) {
    const auto images = loadedImages();
    if (images.empty()) return false;
    // The front entry is the program, as the loader lists it first. With no images nothing is
    // written and the result is false.
    const RZRCTRBinaryImageDetails& details = images.front().details;
    char minimum[40];
    char built[40];
    RZRCTRMachOFormatVersion(&details.minSDK, minimum, sizeof minimum);
    RZRCTRMachOFormatVersion(&details.builtSDK, built, sizeof built);
    RZRCTRFileOpenSection(file, "executable");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteStringEntry(file, "architecture",
                               RZRCTRMachOSliceGetArchitectureName(details.slice));
    RZRCTRFileWriteStringEntry(file, "uuid", details.uuidString);
    RZRCTRFileWriteUInt64Entry(file, "base", details.node.baseAddress);
    RZRCTRFileWriteUInt64Entry(file, "size", details.node.size);
    RZRCTRFileWriteBoolEntry(file, "encrypted", details.encrypted);
    RZRCTRFileWriteStringEntry(file, "minimum_sdk_version", minimum);
    RZRCTRFileWriteStringEntry(file, "built_sdk_version", built);
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
    return true;
}

void RZRCTRBinaryImageSafeReadLoaderList() {
    // Lookups go back to the table while the list is rebuilt, so none sees it half filled.
    RZRCTRBinaryImageSafeEndLoaderList();
    gLoaderNodeCount = 0;
    RZRCTRFile file;
    bool opened = false;
    const RZRCTRBinaryImageRuntimeNode* table = nodes();
    // The first namespace's list is the program's; further ones are those
    // of dlmopen.
    std::uintptr_t debug = gProgram.loaderList;
    bool programSeen = false;
    for (int space = 0; space < kMaxNamespaces && debug != 0; ++space) {
        r_debug_extended list{};
        if (!RZRCTRReadMemory(debug, &list.base, sizeof list.base)) break;
        // Only version 2 and later have the link to the next namespace, so it is read separately.
        // If that read fails, the walk ends after this namespace.
        if (list.base.r_version >= 2 &&
            !RZRCTRReadMemory(debug + offsetof(r_debug_extended, r_next), &list.r_next,
                              sizeof list.r_next))
            list.r_next = nullptr;
        debug = list.base.r_version >= 2 ? reinterpret_cast<std::uintptr_t>(list.r_next) : 0;
        auto at = reinterpret_cast<std::uintptr_t>(list.base.r_map);
        // A damaged or cyclic list ends when the table is full.
        for (std::size_t walked = 0; at != 0 && walked < kRZRCTRBinaryImageNodeCount; ++walked) {
            link_map entry{};
            if (!RZRCTRReadMemory(at, &entry, sizeof entry)) break;
            // Advanced before any of the skips below, so a continue moves on to the next object.
            at = reinterpret_cast<std::uintptr_t>(entry.l_next);
            const char* name = nullptr;
            std::size_t nameLength = 0;
            if (!RZRCTRReadString(reinterpret_cast<std::uintptr_t>(entry.l_name), &name, PATH_MAX,
                                  &nameLength))
                nameLength = 0;
            // Only the very first entry can be the program, and only if its name is empty or
            // unreadable. Later nameless objects are read through their own ELF header.
            const bool program = !programSeen && nameLength == 0;
            programSeen = true;
            if (program) {
                name = gProgram.path;
                nameLength = std::strlen(gProgram.path);
            }
            // Builds the record that dl_iterate_phdr would have given, so fillDetails serves both
            // paths. It has no name; the path is handed to the log separately.
            ElfW(Phdr) headers[kMaxProgramHeaders];
            dl_phdr_info info{};
            info.dlpi_addr = entry.l_addr;
            info.dlpi_phdr = headers;
            info.dlpi_phnum =
                static_cast<ElfW(Half)>(copyProgramHeaders(entry.l_addr, program, headers));
            if (info.dlpi_phnum == 0 || gLoaderNodeCount >= kRZRCTRBinaryImageNodeCount) continue;
            RZRCTRBinaryImageDetails details;
            fillDetails(info, &details);
            RZRCTRBinaryImageRuntimeNode& node = details.node;
            // An image without executable code can match no crash address, so it takes no place in
            // the list.
            if (node.size == 0) continue;
            // The file is looked up only when there is no build id, to give sameImage something
            // else to compare. The name is copied to add the terminator that stat needs, and the
            // length test leaves room for it.
            if (node.buildIdLength == 0 && nameLength < PATH_MAX) {
                char path[PATH_MAX];
                std::memcpy(path, name, nameLength);
                path[nameLength] = '\0';
                readFileIdentity(path, &node);
            }
            // Tables that cannot be read whole are not used: the readers of
            // call-frame information read them directly.
            if (!RZRCTRMemoryIsReadable(reinterpret_cast<std::uintptr_t>(node.ehFrame),
                                        node.ehFrameSize) ||
                !RZRCTRMemoryIsReadable(reinterpret_cast<std::uintptr_t>(node.ehFrameHeader),
                                        node.ehFrameHeaderSize)) {
                // Both tables are dropped even if only one is unreadable, so a reader finds the
                // pair or nothing.
                node.ehFrame = nullptr;
                node.ehFrameSize = 0;
                node.ehFrameHeader = nullptr;
                node.ehFrameHeaderSize = 0;
            }
            gLoaderNodes[gLoaderNodeCount++] = node;
            if (!trackedAtSetUp(table, node))
                recordCrashTimeChange(&file, &opened, true, name, nameLength, details);
        }
    }
    // The second pass needs the complete list, because an image counts as gone only if no
    // namespace has it. Slots with base or size 0 are free or half written and are skipped.
    for (std::size_t i = 0; table != nullptr && i < kRZRCTRBinaryImageNodeCount; ++i) {
        RZRCTRBinaryImageDetails gone{};
        gone.node.baseAddress = __atomic_load_n(&table[i].baseAddress, __ATOMIC_ACQUIRE);
        gone.node.size = __atomic_load_n(&table[i].size, __ATOMIC_ACQUIRE);
        if (gone.node.baseAddress == 0 || gone.node.size == 0) continue;
        gone.node.buildIdLength = table[i].buildIdLength;
        std::memcpy(gone.node.buildId, table[i].buildId, sizeof gone.node.buildId);
        gone.node.device = table[i].device;
        gone.node.inode = table[i].inode;
        if (inLoaderList(gone.node)) continue;
        // The UUID text is rebuilt from the bytes in the node, so it may be shorter than that of
        // the load line when the id was longer than the node's array.
        RZRCTRSafeHexToString(gone.node.buildId, gone.node.buildIdLength, gone.uuidString);
        recordCrashTimeChange(&file, &opened, false, nullptr, 0, gone);
    }
    if (opened) RZRCTRFileClose(&file);
    // Published last, after the nodes and their count are complete. If no image could be read the
    // flag stays false and lookups go on using the table.
    __atomic_store_n(&gLoaderNodesInUse, gLoaderNodeCount > 0, __ATOMIC_RELEASE);
}

void RZRCTRBinaryImageSafeEndLoaderList() {
    __atomic_store_n(&gLoaderNodesInUse, false, __ATOMIC_RELEASE);
}

bool RZRCTRBinaryImageSafeFindImageForAddress(std::uintptr_t address,
                                              RZRCTRBinaryImageRuntimeNode* node) {
    if (!RZRCTRContextIsInitialized() || address == 0 || node == nullptr) return false;
    if (__atomic_load_n(&gLoaderNodesInUse, __ATOMIC_ACQUIRE)) {
        for (std::size_t i = 0; i < gLoaderNodeCount; ++i) {
            const RZRCTRBinaryImageRuntimeNode& candidate = gLoaderNodes[i];
            // The range excludes its end: base 0x1000 with size 0x200 matches 0x11ff but not
            // 0x1200. Subtracting after the first test avoids an overflow of base plus size.
            if (address < candidate.baseAddress ||
                address - candidate.baseAddress >= candidate.size)
                continue;
            *node = candidate;
            return true;
        }
        // No second try in the table: while the fresh list is in use, an address outside it may
        // belong to an image that has since been unloaded.
        return false;
    }
    const RZRCTRBinaryImageRuntimeNode* table = nodes();
    if (table == nullptr) return false;
    for (std::size_t i = 0; i < kRZRCTRBinaryImageNodeCount; ++i) {
        const std::uintptr_t base = __atomic_load_n(&table[i].baseAddress, __ATOMIC_ACQUIRE);
        if (base == 0 || address < base) continue;
        // Read with acquire to pair with the release store that ends a load, so a size other than
        // 0 means the other fields were written before it.
        const std::uint64_t size = __atomic_load_n(&table[i].size, __ATOMIC_ACQUIRE);
        if (address - base >= size) continue;
        *node = table[i];
        // The copy above reads the slot again, so base and size are set back to the values the
        // address was matched against.
        node->baseAddress = base;
        node->size = size;
        return true;
    }
    return false;
}

bool RZRCTRBinaryImageNodeHasUnwindInfo(const RZRCTRBinaryImageRuntimeNode* node) {
    // The bound rejects null and also small values that cannot be real addresses.
    return node != nullptr &&
           reinterpret_cast<std::uintptr_t>(node->unwindInfo) >= kRZRCTRMinimumValidAddress;
}

bool RZRCTRBinaryImageFindImageForUUID(const char* uuid, RZRCTRBinaryImageDetails* details) {
    if (uuid == nullptr || details == nullptr) {
        RZRCTRSDKLogError("null input");
        return false;
    }
    for (const TrackedImage& image : loadedImages()) {
        // Compares up to the full size of the text field, so a mere prefix does not match. The
        // first image that fits wins, and its path in the result is null.
        if (std::strncmp(image.details.uuidString, uuid, kRZRCTRBinaryImageUUIDLength) != 0)
            continue;
        *details = image.details;
        return true;
    }
    return false;
}
