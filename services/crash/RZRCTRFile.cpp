// Crash-time code: the unbuffered writer allocates nothing, takes no lock,
// uses no stdio and logs only to the SDK log.
#include "services/crash/RZRCTRFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/crash/RZRCTRSDKLog.h"
#include "services/crash/RZRCTRUTF8.h"

namespace {

// Counts the calls that ended in anything but a repeated interruption. With the next limit it
// bounds the retry loop, so a descriptor that takes one byte at a time cannot hold the crash-time
// writer without end.
constexpr int kMaxWriteCalls = 50;
// A budget for one whole write, not for each call, so signals do not use up the 50 calls above.
constexpr int kMaxInterruptions = 1000;
// Serves decimal as well as hex: formatUInt64 indexes it with value % 10 or value % 16.
constexpr char kHexDigits[] = "0123456789abcdef";

RZRCTRFileWriteFunction gWriteFunction = nullptr;

ssize_t callWrite(int fd, const void* bytes, std::size_t length) {
    // Loaded once into a local, so the null test and the call see the same pointer even if it is
    // replaced in between.
    RZRCTRFileWriteFunction function = __atomic_load_n(&gWriteFunction, __ATOMIC_ACQUIRE);
    return function ? function(fd, bytes, length) : ::write(fd, bytes, length);
}

// Lost bytes are not reported to the caller: they set lineBroken, which the next
// RZRCTRFileOpenSection looks at. bytesWritten grows only by pieces that went out whole.
void writeBytes(RZRCTRFile* file, const char* bytes, std::size_t length) {
    if (!file || file->fd < 0 || length == 0) return;
    if (!file->bufferWrites || !file->writeBuffer) {
        if (RZRCTRFileWriteWithRetries(file->fd, bytes, length)) {
            file->bytesWritten += static_cast<std::int64_t>(length);
        } else {
            file->lineBroken = true;
        }
        return;
    }
    // One byte is kept for the NUL, so the buffer holds at most 999 bytes of text. With 990 held
    // and 20 arriving, room is 9: the full 999 are flushed and the last 11 start the emptied
    // buffer. Whenever the loop runs, room is smaller than length, so the subtraction cannot wrap.
    while (file->writeBufferLength + length >= kRZRCTRFileBufferSize) {
        const std::size_t room = kRZRCTRFileBufferSize - 1 - file->writeBufferLength;
        std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, room);
        file->writeBufferLength += room;
        file->writeBuffer[file->writeBufferLength] = '\0';
        bytes += room;
        length -= room;
        RZRCTRFileFlush(file);
    }
    std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, length);
    file->writeBufferLength += length;
    file->writeBuffer[file->writeBufferLength] = '\0';
}

// Collects small pieces on the stack so that a short key or value with its
// quotes goes out in one write.
class Stager {
  public:
    explicit Stager(RZRCTRFile* file) : file_(file) {}
    // The last piece goes out here, so a Stager must leave its scope before anything else writes
    // to the same file, or the bytes would change order.
    ~Stager() { flush(); }
    // A copy would flush the same staged bytes a second time.
    Stager(const Stager&) = delete;
    Stager& operator=(const Stager&) = delete;

    void put(char c) {
        if (length_ == sizeof(bytes_)) flush();
        bytes_[length_++] = c;
    }
    void put(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) put(text[i]);
    }
    void flush() {
        writeBytes(file_, bytes_, length_);
        length_ = 0;
    }

  private:
    RZRCTRFile* file_;
    char bytes_[64];
    std::size_t length_ = 0;
};

void putEscaped(Stager& out, const char* text, std::size_t length) {
    // Unsigned, because where char is signed a byte such as 0xc3 would be negative and miss the
    // test against 0x80.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t sequence = RZRCTRUTF8SequenceLength(bytes + i, length - i);
            if (sequence == 0) {
                out.put("\\ufffd", 6);
                ++i;
            } else {
                out.put(text + i, sequence);
                i += sequence;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.put("\\\"", 2);
                break;
            case '\\':
                out.put("\\\\", 2);
                break;
            case '\b':
                out.put("\\b", 2);
                break;
            case '\f':
                out.put("\\f", 2);
                break;
            case '\n':
                out.put("\\n", 2);
                break;
            case '\r':
                out.put("\\r", 2);
                break;
            case '\t':
                out.put("\\t", 2);
                break;
            default:
                if (c < 0x20) {
                    out.put("\\u00", 4);
                    out.put(kHexDigits[c >> 4]);
                    out.put(kHexDigits[c & 0x0f]);
                } else {
                    out.put(static_cast<char>(c));
                }
                break;
        }
        ++i;
    }
}

void writeComma(RZRCTRFile* file, Stager& out) {
    if (file->needComma) out.put(',');
}

void writeQuotedString(RZRCTRFile* file, const char* text, std::size_t length) {
    Stager out(file);
    out.put('"');
    putEscaped(out, text, length);
    out.put('"');
}

// Two lowercase digits for each byte, high half first, so the text AB becomes "4142". Hex digits
// need no escaping, whatever the bytes are.
void writeHexString(RZRCTRFile* file, const char* text, std::size_t length) {
    Stager out(file);
    out.put('"');
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.put(kHexDigits[byte >> 4]);
        out.put(kHexDigits[byte & 0x0f]);
    }
    out.put('"');
}

// Formats into the end of buf; returns the first digit.
char* formatUInt64(std::uint64_t value, bool hex, char* end) {
    char* p = end;
    const unsigned base = hex ? 16 : 10;
    // Fills backwards, lowest digit first. The body runs at least once, so 0 gives one digit and
    // not an empty text. No NUL is added: callers take the length as end minus the returned
    // pointer.
    do {
        *--p = kHexDigits[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

// A collection is itself an element of the one around it, hence the comma first; needComma is then
// cleared for its own first element.
void openCollection(RZRCTRFile* file, char opening) {
    if (!file) return;
    Stager out(file);
    writeComma(file, out);
    out.put(opening);
    file->collectionDepth++;
    file->needComma = false;
}

void closeCollection(RZRCTRFile* file, char closing) {
    if (!file) return;
    {
        Stager out(file);
        out.put(closing);
    }
    // The test keeps the unsigned depth from wrapping when a close has no matching open. Back at
    // depth 0 no comma is owed, so the next record starts without one.
    if (file->collectionDepth > 0) file->collectionDepth--;
    file->needComma = file->collectionDepth > 0;
}

void writeUInt64Value(RZRCTRFile* file, std::uint64_t value) {
    // The largest value, 18446744073709551615, has 20 digits.
    char digits[21];
    char* first = formatUInt64(value, false, digits + sizeof(digits));
    writeBytes(file, first, static_cast<std::size_t>(digits + sizeof(digits) - first));
    file->needComma = true;
}

void writeInt64Value(RZRCTRFile* file, std::int64_t value) {
    char digits[22];
    // Negates in unsigned arithmetic, because the negation of INT64_MIN overflows a signed 64-bit
    // integer. For -5 this gives 5, for INT64_MIN 9223372036854775808; at 19 digits that still
    // leaves room for the sign.
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    char* first = formatUInt64(magnitude, false, digits + sizeof(digits));
    if (value < 0) *--first = '-';
    writeBytes(file, first, static_cast<std::size_t>(digits + sizeof(digits) - first));
    file->needComma = true;
}

void writeStringValue(RZRCTRFile* file, const char* value, std::size_t length) {
    // A null pointer becomes the bare JSON word null whatever the length, while a non-null pointer
    // with length 0 becomes an empty quoted string.
    if (!value) {
        writeBytes(file, "null", 4);
    } else {
        writeQuotedString(file, value, length);
    }
    file->needComma = true;
}

void writeHexValue(RZRCTRFile* file, const char* value, std::size_t length) {
    if (!value) {
        writeBytes(file, "null", 4);
    } else {
        writeHexString(file, value, length);
    }
    file->needComma = true;
}

std::size_t lengthOf(const char* text) {
    return text ? std::strlen(text) : 0;
}

}  // namespace

void RZRCTRFileSetWriteFunction(RZRCTRFileWriteFunction function) {
    // Release pairs with the acquire in callWrite, so what was set up before the function was
    // installed is visible to whoever calls it.
    __atomic_store_n(&gWriteFunction, function, __ATOMIC_RELEASE);
}

bool RZRCTRFileWriteWithRetries(int fd, const void* bytes, std::size_t length) {
    // A null pointer is accepted with length 0, which succeeds without any write call.
    if (fd < 0 || (!bytes && length)) return false;
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = length;
    int calls = 0;
    int interruptions = 0;
    while (left > 0) {
        if (calls >= kMaxWriteCalls) return false;
        const ssize_t written = callWrite(fd, p, left);
        // Repeats without touching p, left or calls. After 1000 interruptions the next one falls
        // through, counts as a call and fails below. Ten bytes answered by 4, EINTR and 6 take two
        // counted calls and return true.
        if (written < 0 && errno == EINTR && interruptions < kMaxInterruptions) {
            ++interruptions;
            continue;
        }
        ++calls;
        // The sign is tested first, since -1 cast to size_t would be huge. A result above left has
        // to be refused, or left would wrap and p would run past the data.
        if (written <= 0 || static_cast<std::size_t>(written) > left) return false;
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void RZRCTRFileWriteUInt64ToFD(int fd, std::uint64_t value, bool hex) {
    char digits[21];
    char* first = formatUInt64(value, hex, digits + sizeof(digits));
    RZRCTRFileWriteWithRetries(fd, first,
                               static_cast<std::size_t>(digits + sizeof(digits) - first));
}

void RZRCTRFileWriteInt64ToFD(int fd, std::int64_t value) {
    if (value < 0) {
        RZRCTRFileWriteWithRetries(fd, "-", 1);
        RZRCTRFileWriteUInt64ToFD(fd, ~static_cast<std::uint64_t>(value) + 1, false);
    } else {
        RZRCTRFileWriteUInt64ToFD(fd, static_cast<std::uint64_t>(value), false);
    }
}

int RZRCTRFileOpenForWriting(const char* path, bool append) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // There is no O_TRUNC: it would empty the file before the checks on the open descriptor could
    // refuse it.
    const int fd = ::open(path,
                          O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                              (append ? O_APPEND : 0),
                          0644);
    if (fd < 0) return -1;
    struct stat info;
    int refusal = 0;
    // Examines the descriptor rather than the path, so the file checked is the file written even
    // if the path changes meanwhile. The branches run in order, and ftruncate is reached only when
    // the others have passed.
    if (::fstat(fd, &info) != 0) {
        refusal = errno;
    } else if (!S_ISREG(info.st_mode)) {
        refusal = S_ISDIR(info.st_mode) ? EISDIR : ENODEV;
    } else if (info.st_nlink != 1) {
        refusal = EMLINK;
    } else if (!append && ::ftruncate(fd, 0) != 0) {
        refusal = errno;
    }
    if (refusal != 0) {
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = refusal;
        return -1;
    }
    return fd;
}

bool RZRCTRFileInitWithPath(RZRCTRFile* file, const char* path, bool bufferWrites) {
    return RZRCTRFileInitWithPathMode(file, path, true, bufferWrites);
}

bool RZRCTRFileInitWithPathMode(RZRCTRFile* file, const char* path, bool appendMode,
                                bool bufferWrites) {
    if (!file) {
        RZRCTRSDKLogWarn("Error: file is null");
        return false;
    }
    if (!path) {
        RZRCTRSDKLogWarn("Error: file descriptor invalid");
        return false;
    }
    // Until this succeeds *file is left as it was.
    const int fd = RZRCTRFileOpenForWriting(path, appendMode);
    if (fd < 0) {
        RZRCTRSDKLogWarn("Error: Unable to open file (errno %d)", errno);
        RZRCTRSDKLogWarn("Error: file descriptor invalid");
        return false;
    }
    *file = RZRCTRFile{};
    // The reset above forgets an earlier descriptor and buffer without releasing them, so a struct
    // in use has to be closed first.
    file->fd = fd;
    file->bufferWrites = bufferWrites;
    if (bufferWrites) {
        // Owned by the struct until RZRCTRFileCloseWithOffset frees it. malloc is not
        // async-signal-safe, so crash-time callers pass bufferWrites as false.
        file->writeBuffer = static_cast<char*>(std::malloc(kRZRCTRFileBufferSize));
        if (!file->writeBuffer) {
            RZRCTRSDKLogError("Unable to malloc in RZRCTRFileInit");
            ::close(fd);
            // With fd at -1, writeBytes ignores later output to this struct.
            file->fd = -1;
            return false;
        }
        file->writeBuffer[0] = '\0';
    }
    if (appendMode) {
        struct stat info;
        // Starts the count at the existing size, so the final offset covers the whole file: 120
        // bytes held and 30 written give 150.
        if (::fstat(fd, &info) == 0 && info.st_size > 0) file->bytesWritten = info.st_size;
    }
    return true;
}

bool RZRCTRFileCloseWithOffset(RZRCTRFile* file, std::int64_t* finalSize) {
    if (!file) return false;
    if (file->bufferWrites && file->writeBuffer) {
        // Has to come before finalSize is set, because buffered bytes are counted only once they
        // are flushed.
        RZRCTRFileFlush(file);
        std::free(file->writeBuffer);
        file->writeBuffer = nullptr;
    }
    if (finalSize) *finalSize = file->bytesWritten;
    // A second close of the same struct finds fd -1 here, fails with EBADF and returns false.
    if (::close(file->fd) != 0) {
        RZRCTRSDKLogWarn("Error: Unable to close file (errno %d)", errno);
        return false;
    }
    *file = RZRCTRFile{};
    file->fd = -1;
    return true;
}

bool RZRCTRFileClose(RZRCTRFile* file) {
    return RZRCTRFileCloseWithOffset(file, nullptr);
}

bool RZRCTRFileIsOpen(const RZRCTRFile* file) {
    return file && file->fd >= 0;
}

void RZRCTRFileFlush(RZRCTRFile* file) {
    if (!file || !file->bufferWrites || !file->writeBuffer) return;
    if (file->writeBufferLength > 0) {
        if (RZRCTRFileWriteWithRetries(file->fd, file->writeBuffer, file->writeBufferLength)) {
            file->bytesWritten += static_cast<std::int64_t>(file->writeBufferLength);
        } else {
            file->lineBroken = true;
        }
    }
    // Emptied after a failed write too: the text is dropped, not sent again, since part of it may
    // already be in the file.
    file->writeBufferLength = 0;
    file->writeBuffer[0] = '\0';
}

// Leaves an object open after its one key, for the caller to supply the value. Opening section a,
// opening a hash, writing entry n with 7, closing the hash and closing the section give
// {"a":{"n":7}} and a newline.
void RZRCTRFileOpenSection(RZRCTRFile* file, const char* name) {
    if (!file) return;
    // At depth 0 no collection is open, so the newline falls between records. The flag is cleared
    // before that write, so a failure there can set it again.
    if (file->lineBroken && file->collectionDepth == 0) {
        // End the damaged line so that this section starts a line of its own.
        file->lineBroken = false;
        writeBytes(file, "\n", 1);
    }
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteKey(file, name);
}

void RZRCTRFileCloseSection(RZRCTRFile* file) {
    if (!file) return;
    // Closes just the outer object; the caller must already have closed its own hash or array, or
    // the line would lack a bracket.
    RZRCTRFileCloseHash(file);
    writeBytes(file, "\n", 1);
}

void RZRCTRFileOpenHash(RZRCTRFile* file) {
    openCollection(file, '{');
}
void RZRCTRFileCloseHash(RZRCTRFile* file) {
    closeCollection(file, '}');
}
void RZRCTRFileOpenArray(RZRCTRFile* file) {
    openCollection(file, '[');
}
void RZRCTRFileCloseArray(RZRCTRFile* file) {
    closeCollection(file, ']');
}

// A null key is written as an empty one. The Stager flushes on return, so the key is out before
// the caller writes the value.
void RZRCTRFileWriteKey(RZRCTRFile* file, const char* key) {
    if (!file) return;
    Stager out(file);
    writeComma(file, out);
    out.put('"');
    if (key) putEscaped(out, key, std::strlen(key));
    out.put('"');
    out.put(':');
    // The value follows the colon directly; the value writers then set needComma for the next key.
    file->needComma = false;
}

void RZRCTRFileWriteUInt64Entry(RZRCTRFile* file, const char* key, std::uint64_t value) {
    if (!file) return;
    RZRCTRFileWriteKey(file, key);
    writeUInt64Value(file, value);
}

void RZRCTRFileWriteInt64Entry(RZRCTRFile* file, const char* key, std::int64_t value) {
    if (!file) return;
    RZRCTRFileWriteKey(file, key);
    writeInt64Value(file, value);
}

void RZRCTRFileWriteStringEntry(RZRCTRFile* file, const char* key, const char* value) {
    RZRCTRFileWriteStringEntryWithLength(file, key, value, lengthOf(value));
}

void RZRCTRFileWriteStringEntryWithLength(RZRCTRFile* file, const char* key, const char* value,
                                          std::size_t length) {
    if (!file) return;
    RZRCTRFileWriteKey(file, key);
    writeStringValue(file, value, length);
}

void RZRCTRFileWriteHexStringEntry(RZRCTRFile* file, const char* key, const char* value) {
    RZRCTRFileWriteHexStringEntryWithLength(file, key, value, lengthOf(value));
}

void RZRCTRFileWriteHexStringEntryWithLength(RZRCTRFile* file, const char* key, const char* value,
                                             std::size_t length) {
    if (!file) return;
    RZRCTRFileWriteKey(file, key);
    writeHexValue(file, value, length);
}

void RZRCTRFileWriteBoolEntry(RZRCTRFile* file, const char* key, bool value) {
    if (!file) return;
    RZRCTRFileWriteKey(file, key);
    writeBytes(file, value ? "true" : "false", value ? 4 : 5);
    file->needComma = true;
}

void RZRCTRFileWriteNSStringEntry(RZRCTRFile* file, const char* key, std::string_view value) {
    // A default string_view has null data(), which would come out as the word null; the
    // replacement gives an empty string instead.
    RZRCTRFileWriteStringEntryWithLength(file, key, value.data() ? value.data() : "", value.size());
}

void RZRCTRFileWriteNonEmptyNSStringEntry(RZRCTRFile* file, const char* key,
                                          std::string_view value) {
    if (!value.empty()) RZRCTRFileWriteNSStringEntry(file, key, value);
}

void RZRCTRFileWriteNullEntry(RZRCTRFile* file, const char* key) {
    RZRCTRFileWriteStringEntryWithLength(file, key, nullptr, 0);
}

void RZRCTRFileAppendUInt64(RZRCTRFile* file, std::uint64_t value) {
    if (!file) return;
    {
        // The scope ends before the value is written. The value does not pass through this Stager,
        // so a comma still staged would land after it.
        Stager out(file);
        writeComma(file, out);
    }
    writeUInt64Value(file, value);
}

void RZRCTRFileAppendString(RZRCTRFile* file, const char* value) {
    RZRCTRFileAppendStringWithLength(file, value, lengthOf(value));
}

void RZRCTRFileAppendStringWithLength(RZRCTRFile* file, const char* value, std::size_t length) {
    if (!file) return;
    {
        Stager out(file);
        writeComma(file, out);
    }
    writeStringValue(file, value, length);
}

void RZRCTRFileAppendHexString(RZRCTRFile* file, const char* value) {
    if (!file) return;
    {
        Stager out(file);
        writeComma(file, out);
    }
    writeHexValue(file, value, lengthOf(value));
}
