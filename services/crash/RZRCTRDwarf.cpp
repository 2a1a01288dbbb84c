/*
 * Steps one stack frame up by means of DWARF call frame information. A lookup in the sorted header
 * table gives the address of a frame's FDE; parsing that record also parses the CIE it refers to.
 * The instructions of the CIE, then those of the FDE up to the current pc, build a state of
 * register rules, from which the canonical frame address (CFA) and the caller's registers are
 * computed. Some rules are small expressions, run on a stack machine. All decoding goes through a
 * bounded cursor whose failure flag stays set, so several reads can be made before one check.
 */
#include "services/crash/RZRCTRDwarf.h"

#include <cstring>

#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRSDKLog.h"

namespace {

// The pointer encoding for a value that is left out: it reads as 0 and takes no bytes from the
// cursor.
constexpr std::uint8_t kOmit = 0xff;

// The one place where bytes leave a cursor. A short read consumes nothing, zeroes the output and
// sets the failure flag; later reads then fail as well, even if they would fit. That is why
// callers may decode several fields and test the flag once afterwards.
bool take(RZRCTRDwarfCursor* cursor, void* out, std::size_t length) {
    if (cursor->failed || cursor->position == nullptr || cursor->position > cursor->end ||
        static_cast<std::size_t>(cursor->end - cursor->position) < length) {
        cursor->failed = true;
        std::memset(out, 0, length);
        return false;
    }
    std::memcpy(out, cursor->position, length);
    cursor->position += length;
    return true;
}

// A fixed-size value as it lies in memory; zero past the end.
template <class T>
T takeValue(RZRCTRDwarfCursor* cursor) {
    // Left uninitialised on purpose of the helper's contract: take writes all its bytes on success
    // and on failure. Copying bytes also means the field needs no alignment.
    T v;
    take(cursor, &v, sizeof v);
    return v;
}

// Reads eight bytes at an address computed while unwinding. The result of the memory reader is
// passed on, so an address that cannot be read becomes a failed step instead of a direct
// dereference.
bool readWord(std::uint64_t address, std::uint64_t* value) {
    return RZRCTRReadMemory(static_cast<std::uintptr_t>(address), value, sizeof *value);
}

// The expression block at block: its opcodes in [start, end) within limit.
bool blockBounds(const std::uint8_t* block, const std::uint8_t* limit, const std::uint8_t** start,
                 const std::uint8_t** end) {
    // The block begins with its own length in ULEB128, which does not count the length bytes
    // themselves. For the bytes 02 77 08, the opcodes are the two bytes after the 02.
    RZRCTRDwarfCursor cursor{block, limit, false};
    const std::uint64_t length = RZRCTRParseULEB128AndAdvance(&cursor);
    if (cursor.failed || length > static_cast<std::uint64_t>(limit - cursor.position)) return false;
    *start = cursor.position;
    *end = cursor.position + length;
    return true;
}

}  // namespace

// These are DWARF register numbers, the indexes used in the register array: on x86_64 the stack
// pointer is 7, on arm64 it is 31.
int RZRCTRUnwindStackPointerRegister(RZRCTRUnwindArchitecture architecture) {
    return architecture == RZRCTRUnwindArchitecture::x86_64 ? 7 : 31;
}
// DWARF numbers again: rbp is 6 on x86_64, and x29 is the frame pointer on arm64.
int RZRCTRUnwindFramePointerRegister(RZRCTRUnwindArchitecture architecture) {
    return architecture == RZRCTRUnwindArchitecture::x86_64 ? 6 : 29;
}

std::uint8_t RZRCTRParseUint8AndAdvance(RZRCTRDwarfCursor* cursor) {
    return takeValue<std::uint8_t>(cursor);
}
std::uint16_t RZRCTRParseUint16AndAdvance(RZRCTRDwarfCursor* cursor) {
    return takeValue<std::uint16_t>(cursor);
}
std::int16_t RZRCTRParseInt16AndAdvance(RZRCTRDwarfCursor* cursor) {
    return takeValue<std::int16_t>(cursor);
}
std::uint32_t RZRCTRParseUint32AndAdvance(RZRCTRDwarfCursor* cursor) {
    return takeValue<std::uint32_t>(cursor);
}
std::uint64_t RZRCTRParseUint64AndAdvance(RZRCTRDwarfCursor* cursor) {
    return takeValue<std::uint64_t>(cursor);
}

namespace {
// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: 80 01 gives
// 0 + (1 << 7) = 128. For a signed number, bit 0x40 of the last byte is the sign and is spread
// upwards: the single byte 7c is 124, and filling the bits from 7 on makes it -4.
std::uint64_t leb128(RZRCTRDwarfCursor* cursor, bool isSigned) {
    std::uint64_t result = 0;
    int shift = 0;
    std::uint8_t byte = 0;
    // At most 8 bytes (56 bits), whatever the continuation bit says.
    for (int i = 0; i < 8; ++i) {
        byte = RZRCTRParseUint8AndAdvance(cursor);
        if (cursor->failed) return 0;
        result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if (byte < 0x80) break;
    }
    if (isSigned && (byte & 0x40) != 0 && shift < 64) result |= ~std::uint64_t{0} << shift;
    return result;
}
}  // namespace

std::uint64_t RZRCTRParseULEB128AndAdvance(RZRCTRDwarfCursor* cursor) {
    return leb128(cursor, false);
}
std::int64_t RZRCTRParseLEB128AndAdvance(RZRCTRDwarfCursor* cursor) {
    return static_cast<std::int64_t>(leb128(cursor, true));
}

// Returns a pointer into the record itself, without a copy, so it is usable only as long as the
// section stays mapped. The terminating NUL must lie before the cursor's end; otherwise the result
// is null and the cursor fails.
const char* RZRCTRParseStringAndAdvance(RZRCTRDwarfCursor* cursor) {
    if (cursor->failed || cursor->position == nullptr || cursor->position >= cursor->end) {
        cursor->failed = true;
        return nullptr;
    }
    const void* nul = std::memchr(cursor->position, '\0',
                                  static_cast<std::size_t>(cursor->end - cursor->position));
    if (nul == nullptr) {
        cursor->failed = true;
        return nullptr;
    }
    const char* start = reinterpret_cast<const char*>(cursor->position);
    cursor->position = static_cast<const std::uint8_t*>(nul) + 1;
    return start;
}

std::uint64_t RZRCTRParseRecordLengthAndAdvance(RZRCTRDwarfCursor* cursor) {
    const std::uint64_t length = RZRCTRParseUint32AndAdvance(cursor);
    // The value 0xffffffff is an escape: the real length follows in the next eight bytes. The
    // cursor ends up just after whichever length field was used, which is the point the length
    // counts from.
    if (length == 0xffffffffu) return RZRCTRParseUint64AndAdvance(cursor);
    return length;
}

// Decodes a pointer whose encoding byte has three parts: the low four bits give the stored format,
// the bits under 0x70 what it is relative to, and 0x80 says the result is the address of the real
// pointer. With encoding 0x1b, a field at 0x1000 holding the signed 4-byte value -0x10 gives
// 0x0ff0. Any failure gives kRZRCTRDwarfInvalidAddress, while an omitted value gives 0.
std::uint64_t RZRCTRParseAddressWithEncodingAndAdvance(RZRCTRDwarfCursor* cursor,
                                                       std::uint8_t encoding) {
    if (encoding == kOmit) return 0;
    if (cursor == nullptr) return kRZRCTRDwarfInvalidAddress;
    // Must be taken before the read moves the cursor, since a relative value counts from the start
    // of its own field.
    const auto storedAt = reinterpret_cast<std::uintptr_t>(cursor->position);
    std::uint64_t value = 0;
    switch (encoding & 0x0f) {
        case 0x00:
        case 0x04:
            value = RZRCTRParseUint64AndAdvance(cursor);
            break;
        case 0x01:
            value = RZRCTRParseULEB128AndAdvance(cursor);
            break;
        case 0x02:
            value = RZRCTRParseUint16AndAdvance(cursor);
            break;
        case 0x03:
            value = RZRCTRParseUint32AndAdvance(cursor);
            break;
        case 0x09:
            value = static_cast<std::uint64_t>(RZRCTRParseLEB128AndAdvance(cursor));
            break;
        case 0x0a:
            // The signed formats are widened with their sign, so that adding a negative offset to
            // an address below wraps round to the lower address.
            value = static_cast<std::uint64_t>(RZRCTRParseInt16AndAdvance(cursor));
            break;
        case 0x0b:
            value = static_cast<std::uint64_t>(static_cast<std::int64_t>(
                static_cast<std::int32_t>(RZRCTRParseUint32AndAdvance(cursor))));
            break;
        case 0x0c:
            value = RZRCTRParseUint64AndAdvance(cursor);
            break;
        default:
            RZRCTRSDKLogWarn("Unhandled: encoding 0x%x", encoding);
            return kRZRCTRDwarfInvalidAddress;
    }
    // A short read has produced 0; without this check, the relative case would turn it into the
    // plausible address of the field itself.
    if (cursor->failed) return kRZRCTRDwarfInvalidAddress;
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            value += storedAt;
            break;
        default:
            RZRCTRSDKLogWarn("Unhandled: relative encoding 0x%x", encoding);
            return kRZRCTRDwarfInvalidAddress;
    }
    // Zero is refused before the dereference; otherwise the word stored at the computed address
    // replaces it.
    if ((encoding & 0x80) != 0) {
        if (value == 0) return kRZRCTRDwarfInvalidAddress;
        std::uint64_t indirect = 0;
        if (!readWord(value, &indirect)) return kRZRCTRDwarfInvalidAddress;
        value = indirect;
    }
    return value;
}

namespace {

// The record starting at address: its length and the cursor bounded by its
// end (and by the section).
bool openRecord(const std::uint8_t* address, RZRCTRDwarfSection section, std::uint64_t* length,
                RZRCTRDwarfCursor* cursor) {
    // The address must lie inside the section before anything is read. The cursor is first bounded
    // by the section, just to read the length, and then narrowed to the record, so later fields
    // cannot run into the next one. With a 4-byte length field holding 20, the record ends 24
    // bytes after its address.
    const std::uint8_t* sectionEnd = section.start + section.size;
    if (address == nullptr || address < section.start || address >= sectionEnd) return false;
    *cursor = RZRCTRDwarfCursor{address, sectionEnd, false};
    *length = RZRCTRParseRecordLengthAndAdvance(cursor);
    if (cursor->failed) return false;
    if (*length > static_cast<std::uint64_t>(sectionEnd - cursor->position)) {
        RZRCTRSDKLogWarn("Error: record length past its section");
        return false;
    }
    cursor->end = cursor->position + *length;
    return true;
}

}  // namespace

// Reads the part shared by many FDEs: alignment factors, return address register, pointer encoding
// and the initial instructions. The output is reset first and filled as parsing goes on, so after
// a false result it may be partly filled and must not be used.
bool RZRCTRDwarfParseCIERecord(RZRCTRDwarfCIERecord* cie, const std::uint8_t* address,
                               RZRCTRDwarfSection section) {
    if (cie == nullptr) return false;
    *cie = RZRCTRDwarfCIERecord{};
    RZRCTRDwarfCursor cursor;
    std::uint64_t length = 0;
    if (!openRecord(address, section, &length, &cursor)) return false;
    cie->length = length;
    if (length == 0) {
        RZRCTRSDKLogWarn("Error: CIE length invalid");
        return false;
    }
    if (RZRCTRParseUint32AndAdvance(&cursor) != 0) RZRCTRSDKLogWarn("Error: CIE flag not found");
    cie->version = RZRCTRParseUint8AndAdvance(&cursor);
    if (cie->version != 1 && cie->version != 3)
        RZRCTRSDKLogWarn("Error: CIE version %u unsupported", cie->version);
    cie->augmentation = RZRCTRParseStringAndAdvance(&cursor);
    cie->codeAlignFactor = RZRCTRParseULEB128AndAdvance(&cursor);
    cie->dataAlignFactor = RZRCTRParseLEB128AndAdvance(&cursor);
    // The width of this field depends on the version: one plain byte in version 1, a ULEB128
    // number in version 3. For any other version the position of what follows is unknown, so
    // parsing stops.
    if (cie->version == 1) {
        cie->returnAddressRegister = RZRCTRParseUint8AndAdvance(&cursor);
    } else if (cie->version == 3) {
        cie->returnAddressRegister = RZRCTRParseULEB128AndAdvance(&cursor);
    } else {
        RZRCTRSDKLogWarn("Error: CIE version %u unsupported", cie->version);
        return false;
    }
    // One check covers all the fields read since the length, because the failure flag stays set.
    if (cursor.failed || cie->augmentation == nullptr) return false;
    if (cie->augmentation[0] != '\0') {
        // The leading z promises a length before the augmentation data. Any other nonempty string
        // is refused.
        if (cie->augmentation[0] != 'z') {
            RZRCTRSDKLogWarn("Error: Unimplemented: augmentation string %s", cie->augmentation);
            return false;
        }
        const std::uint64_t dataLength = RZRCTRParseULEB128AndAdvance(&cursor);
        if (cursor.failed || dataLength > static_cast<std::uint64_t>(cursor.end - cursor.position))
            return false;
        const std::uint8_t* dataEnd = cursor.position + dataLength;
        // A second cursor limits the letters to their own data. Each letter consumes its bytes in
        // string order: for "zPLR" that is an encoding byte and a pointer, then one byte for L and
        // one for R.
        RZRCTRDwarfCursor data{cursor.position, dataEnd, false};
        for (const char* letter = cie->augmentation + 1; *letter != '\0'; ++letter) {
            switch (*letter) {
                case 'L':
                    cie->lsdaEncoding = RZRCTRParseUint8AndAdvance(&data);
                    break;
                // The encoding byte has to be read first, as it decides how many bytes the
                // following pointer takes and how it is resolved.
                case 'P':
                    cie->personalityEncoding = RZRCTRParseUint8AndAdvance(&data);
                    cie->personalityFunction =
                        RZRCTRParseAddressWithEncodingAndAdvance(&data, cie->personalityEncoding);
                    if (cie->personalityFunction == kRZRCTRDwarfInvalidAddress) {
                        RZRCTRSDKLogWarn("Error: Found an invalid start address");
                        return false;
                    }
                    break;
                case 'R':
                    cie->pointerEncoding = RZRCTRParseUint8AndAdvance(&data);
                    break;
                // This letter is a mere mark and has no byte in the data.
                case 'S':
                    cie->signalFrame = true;
                    break;
                // The size of an unknown letter's data is not known, so the letters after it could
                // not be read at the right place.
                default:
                    RZRCTRSDKLogWarn("Error: Unhandled augmentation string entry %s", letter);
                    return false;
            }
            if (data.failed) return false;
        }
        // Continue from the declared end and not from where the letters stopped, so surplus data
        // bytes are not taken for instructions.
        cursor.position = dataEnd;
    }
    // Whatever remains of the record is the instruction stream. It points into the section and is
    // not copied.
    cie->instructions.start = cursor.position;
    cie->instructions.length = static_cast<std::uint32_t>(cursor.end - cursor.position);
    return true;
}

bool RZRCTRDwarfCIEIsValid(const RZRCTRDwarfCIERecord* cie) {
    return cie != nullptr && cie->length != 0 && (cie->version == 1 || cie->version == 3);
}

// An FDE has no augmentation string of its own; its layout follows from the string of its CIE,
// which is why the FDE parser asks here.
bool RZRCTRDwarfCIEHasAugmentationData(const RZRCTRDwarfCIERecord* cie) {
    return cie != nullptr && cie->augmentation != nullptr && cie->augmentation[0] == 'z';
}

// With parseCIE set, the CIE is found through the FDE and written to cie. Otherwise cie must
// already hold the parsed CIE of this FDE, since its pointer encoding and augmentation decide how
// the rest is read.
bool RZRCTRDwarfParseFDERecord(RZRCTRDwarfFDERecord* fde, bool parseCIE, RZRCTRDwarfCIERecord* cie,
                               const std::uint8_t* address, RZRCTRDwarfSection section) {
    if (fde == nullptr || cie == nullptr) return false;
    *fde = RZRCTRDwarfFDERecord{};
    RZRCTRDwarfCursor cursor;
    std::uint64_t length = 0;
    if (!openRecord(address, section, &length, &cursor)) return false;
    fde->length = length;
    if (length == 0) {
        RZRCTRSDKLogWarn("Error: FDE has zero length");
        return false;
    }
    // The distance to the CIE counts backwards from this field, not from the start of the record.
    // If the field lies 0x44 bytes into the section and holds 0x44, the CIE is at the section's
    // start.
    const std::uint8_t* pointerField = cursor.position;
    fde->cieOffset = RZRCTRParseUint32AndAdvance(&cursor);
    // Zero in this place marks a CIE, so the address did not lead to an FDE.
    if (cursor.failed || fde->cieOffset == 0) {
        RZRCTRSDKLogWarn("Error: CIE offset invalid");
        return false;
    }
    if (parseCIE) {
        // The distance is compared first, so that the subtraction cannot give a pointer before the
        // section.
        if (fde->cieOffset > static_cast<std::uint64_t>(pointerField - section.start) ||
            !RZRCTRDwarfParseCIERecord(cie, pointerField - fde->cieOffset, section)) {
            RZRCTRSDKLogWarn("Error: Unable to parse CIE record");
            return false;
        }
        if (!RZRCTRDwarfCIEIsValid(cie)) {
            RZRCTRSDKLogWarn("Error: CIE invalid");
            return false;
        }
    }
    fde->startAddress = RZRCTRParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
    if (fde->startAddress == kRZRCTRDwarfInvalidAddress) {
        RZRCTRSDKLogWarn("Error: Found an invalid start address");
        return false;
    }
    // The range is a size and not an address. Only the format bits are kept: with encoding 0x1b it
    // is read as 0x0b, a plain signed 4-byte number, without adding the field's address or
    // following a pointer.
    fde->rangeSize = RZRCTRParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding & 0x0f);
    if (fde->rangeSize == kRZRCTRDwarfInvalidAddress) {
        RZRCTRSDKLogWarn("Error: Found an invalid address range");
        return false;
    }
    if (RZRCTRDwarfCIEHasAugmentationData(cie)) {
        // The FDE's augmentation data is not needed for unwinding, but its length must be honoured
        // to reach the first instruction.
        const std::uint64_t skip = RZRCTRParseULEB128AndAdvance(&cursor);
        if (cursor.failed || skip > static_cast<std::uint64_t>(cursor.end - cursor.position))
            return false;
        cursor.position += skip;
    }
    fde->instructions.start = cursor.position;
    fde->instructions.length = static_cast<std::uint32_t>(cursor.end - cursor.position);
    return true;
}

bool RZRCTRDwarfParseCFIFromFDERecord(RZRCTRDwarfCFIRecord* record, const std::uint8_t* fdeAddress,
                                      RZRCTRDwarfSection ehFrame) {
    if (record == nullptr) return false;
    return RZRCTRDwarfParseFDERecord(&record->fde, true, &record->cie, fdeAddress, ehFrame);
}

// Takes an offset from the start of the section, as opposed to an address. Offset 0 is treated as
// no FDE, and one at or past the section's size is refused before the pointer is formed.
bool RZRCTRDwarfParseCFIFromFDERecordOffset(RZRCTRDwarfCFIRecord* record,
                                            RZRCTRDwarfSection ehFrame, std::uint64_t fdeOffset) {
    if (record == nullptr || ehFrame.start == nullptr || ehFrame.size == 0 || fdeOffset == 0 ||
        fdeOffset >= ehFrame.size)
        return false;
    return RZRCTRDwarfParseCFIFromFDERecord(record, ehFrame.start + fdeOffset, ehFrame);
}

// Finds the last function that starts at or before pc, by binary search in the header's table,
// which has to be sorted by start address. The function's range is not consulted here. On a false
// result after the argument checks, the output is null.
bool RZRCTRDwarfFindFDEWithHeader(RZRCTRDwarfSection header, RZRCTRDwarfSection ehFrame,
                                  std::uint64_t pc, const std::uint8_t** fde) {
    if (fde == nullptr || header.start == nullptr) return false;
    *fde = nullptr;
    RZRCTRDwarfCursor cursor{header.start, header.start + header.size, false};
    const std::uint8_t version = RZRCTRParseUint8AndAdvance(&cursor);
    const std::uint8_t pointerEncoding = RZRCTRParseUint8AndAdvance(&cursor);
    const std::uint8_t countEncoding = RZRCTRParseUint8AndAdvance(&cursor);
    const std::uint8_t tableEncoding = RZRCTRParseUint8AndAdvance(&cursor);
    // The frame pointer's value is not used; it is read only to bring the cursor to the count.
    RZRCTRParseAddressWithEncodingAndAdvance(&cursor, pointerEncoding);
    const std::uint64_t count = RZRCTRParseAddressWithEncodingAndAdvance(&cursor, countEncoding);
    // The usual table: pairs of 4-byte signed offsets from the header.
    if (cursor.failed || version != 1 || tableEncoding != 0x3b || count == 0 ||
        count == kRZRCTRDwarfInvalidAddress)
        return false;
    const std::uint8_t* table = cursor.position;
    // Each entry takes eight bytes. Dividing the remaining size, instead of multiplying the count,
    // keeps a huge count from overflowing and passing the check.
    if (count > static_cast<std::uint64_t>(cursor.end - table) / 8) return false;
    const auto base = reinterpret_cast<std::uint64_t>(header.start);
    // Field 0 is the function's start, field 1 the address of its FDE. Both are signed offsets
    // from the header, widened before the addition so that a negative one leads to a lower
    // address.
    const auto entry = [&](std::uint64_t index, int field) {
        std::int32_t v;
        std::memcpy(&v, table + index * 8 + field * 4, 4);
        return base + static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    };
    std::uint64_t low = 0;
    std::uint64_t high = count;
    // The answer stays within [low, high). For starts 0x100, 0x200, 0x300 and pc 0x250, the middle
    // 1 moves low to 1, the middle 2 moves high to 2, and entry 1 is left.
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (entry(middle, 0) <= pc) {
            low = middle;
        } else {
            high = middle;
        }
    }
    // The loop does not test entry 0, so a pc below the first function is caught here.
    if (entry(low, 0) > pc) return false;
    const auto* found = reinterpret_cast<const std::uint8_t*>(entry(low, 1));
    // The table's value is checked against the frame section before anyone reads a record there.
    if (found < ehFrame.start || found >= ehFrame.start + ehFrame.size) return false;
    *fde = found;
    return true;
}

namespace {

// Factors and deltas come from the image: wrap instead of overflowing.
std::int64_t times(std::int64_t a, std::int64_t b) {
    // Unsigned arithmetic gives the same low 64 bits as signed arithmetic, with defined wrapping:
    // 2 times -8 still comes out as -16.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
void advance(std::int64_t* location, std::int64_t delta) {
    *location = static_cast<std::int64_t>(static_cast<std::uint64_t>(*location) +
                                          static_cast<std::uint64_t>(delta));
}

// Register numbers come from the record and index fixed arrays, so every one stored by the
// instructions passes through here before use. The message names the instruction in the log.
bool validRegister(std::uint64_t reg, const char* message) {
    if (reg < kRZRCTRDwarfRegisterCount) return true;
    RZRCTRSDKLogWarn("%s", message);
    return false;
}

// Skips the expression block at the cursor; false when it runs past the end.
bool skipBlock(RZRCTRDwarfCursor* cursor, const std::uint8_t** block) {
    *block = cursor->position;
    // The saved pointer is to the length prefix and not to the first opcode, because the
    // expression machine reads that length again when it prepares to run.
    const std::uint64_t length = RZRCTRParseULEB128AndAdvance(cursor);
    if (cursor->failed || length > static_cast<std::uint64_t>(cursor->end - cursor->position)) {
        cursor->failed = true;
        return false;
    }
    cursor->position += length;
    return true;
}

// Decodes one instruction and applies it to the state or the location. False means the whole run
// must be given up; by then the state may already be changed. The three commonest instructions
// carry an operand in their low six bits, so they are told apart by the top two bits first.
bool executeInstruction(RZRCTRDwarfCursor* cursor, const RZRCTRDwarfCIERecord* cie,
                        RZRCTRDwarfState* state, std::int64_t* location) {
    const std::uint8_t opcode = RZRCTRParseUint8AndAdvance(cursor);
    const std::uint8_t operand = opcode & 0x3f;
    const std::int64_t codeAlign = static_cast<std::int64_t>(cie->codeAlignFactor);
    switch (opcode & 0xc0) {
        case 0x40:
            RZRCTRSDKLogDebug("DW_CFA_advance_loc %u", operand);
            // Opcode 0x41 with a code alignment factor of 4 moves the location on by 4 bytes.
            advance(location, times(codeAlign, operand));
            return !cursor->failed;
        case 0x80: {
            // The offset is stored divided by the data alignment factor. The bytes 86 02 with a
            // factor of -8 say that register 6 is saved at CFA - 16.
            const std::int64_t offset =
                times(static_cast<std::int64_t>(RZRCTRParseULEB128AndAdvance(cursor)),
                      cie->dataAlignFactor);
            if (!validRegister(operand, "Error: Found an invalid DW_CFA_offset register number"))
                return false;
            state->registers[operand] = {RZRCTRDwarfRegisterInCFA,
                                         static_cast<std::uint64_t>(offset), nullptr};
            return !cursor->failed;
        }
        case 0xc0:
            if (!validRegister(operand, "Error: Found an invalid DW_CFA_restore register number"))
                return false;
            // Restoring goes back to the rule in force after the CIE's instructions, not to the
            // previous rule, so that snapshot must be taken before an FDE runs.
            state->registers[operand] = state->initial.registers[operand];
            return true;
        default:
            break;
    }
    const std::uint8_t* block = nullptr;
    switch (opcode) {
        case 0x00:
            return true;
        case 0x01:
            *location = static_cast<std::int64_t>(
                RZRCTRParseAddressWithEncodingAndAdvance(cursor, cie->pointerEncoding));
            return !cursor->failed;
        case 0x02:
            advance(location, times(codeAlign, RZRCTRParseUint8AndAdvance(cursor)));
            break;
        case 0x03:
            advance(location, times(codeAlign, RZRCTRParseUint16AndAdvance(cursor)));
            break;
        case 0x04:
            advance(location, times(codeAlign, RZRCTRParseUint32AndAdvance(cursor)));
            break;
        case 0x05:    // offset_extended
        case 0x11: {  // offset_extended_sf
            // The register is a number of its own here, so it can exceed the 63 that fits into the
            // short form. The second form differs in having a signed factor.
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            const std::int64_t factor =
                opcode == 0x05 ? static_cast<std::int64_t>(RZRCTRParseULEB128AndAdvance(cursor))
                               : RZRCTRParseLEB128AndAdvance(cursor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_offset register number"))
                return false;
            state->registers[reg] = {
                RZRCTRDwarfRegisterInCFA,
                static_cast<std::uint64_t>(times(factor, cie->dataAlignFactor)), nullptr};
            break;
        }
        case 0x06: {  // restore_extended
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_restore register number"))
                return false;
            state->registers[reg] = state->initial.registers[reg];
            break;
        }
        case 0x07: {  // undefined
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_undefined register number"))
                return false;
            // The caller's value is lost. It comes out as 0, and for the return address register
            // this rule ends the walk.
            state->registers[reg] = {RZRCTRDwarfRegisterUndefined, 0, nullptr};
            break;
        }
        case 0x08: {
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_same_value register number"))
                return false;
            // An unused rule makes the register assignment skip this register, so the caller gets
            // the value it has now.
            state->registers[reg] = {RZRCTRDwarfRegisterUnused, 0, nullptr};
            break;
        }
        case 0x09: {
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            const std::uint64_t from = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_register number") ||
                !validRegister(from, "Error: Found an invalid DW_CFA_register value"))
                return false;
            // The value of one register is kept in another. It is looked up later in the frame's
            // input registers, so the order in which registers are restored does not matter.
            state->registers[reg] = {RZRCTRDwarfRegisterInRegister, from, nullptr};
            break;
        }
        case 0x0a:  // remember_state
            if (state->rememberedCount >= kRZRCTRDwarfRememberedStates) {
                RZRCTRSDKLogWarn("Error: Too many remembered DWARF states");
                return false;
            }
            // Only the row part of the state is copied, not the saved rows or the initial one. The
            // array has a fixed size, hence the check above.
            state->remembered[state->rememberedCount++] = static_cast<RZRCTRDwarfRow&>(*state);
            break;
        case 0x0b:  // restore_state
            if (state->rememberedCount == 0) {
                RZRCTRSDKLogWarn("Error: No remembered DWARF state to restore");
                return false;
            }
            static_cast<RZRCTRDwarfRow&>(*state) = state->remembered[--state->rememberedCount];
            break;
        case 0x0c:
        case 0x12: {  // def_cfa, def_cfa_sf
            // Both forms replace register and offset together. The plain form holds the offset in
            // bytes, while the signed one is multiplied by the data alignment factor: -2 with a
            // factor of -8 gives 16.
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            const std::int64_t offset =
                opcode == 0x0c ? static_cast<std::int64_t>(RZRCTRParseULEB128AndAdvance(cursor))
                               : times(RZRCTRParseLEB128AndAdvance(cursor), cie->dataAlignFactor);
            if (!validRegister(reg, "Error: Found an invalid DW_CFA_def_cfa register number"))
                return false;
            state->cfaRegister = reg;
            state->cfaRegisterOffset = offset;
            // An expression takes precedence when the CFA is computed, so it has to be cleared or
            // the new register rule would have no effect.
            state->cfaExpression = 0;
            break;
        }
        case 0x0d: {
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg,
                               "Error: Found an invalid DW_CFA_def_cfa_register register number"))
                return false;
            // The offset in force is kept and now applies to the new register, as after a prologue
            // has copied the stack pointer to the frame pointer.
            state->cfaRegister = reg;
            state->cfaExpression = 0;
            break;
        }
        case 0x0e:
            // The register is kept and only its distance to the CFA changes. This offset is in
            // bytes, without the alignment factor.
            state->cfaRegisterOffset =
                static_cast<std::int64_t>(RZRCTRParseULEB128AndAdvance(cursor));
            break;
        case 0x13:  // def_cfa_offset_sf
            state->cfaRegisterOffset =
                times(RZRCTRParseLEB128AndAdvance(cursor), cie->dataAlignFactor);
            break;
        case 0x0f:
            if (!skipBlock(cursor, &block)) return false;
            // The register is set to a number outside the array, which the CFA computation
            // refuses; from here on only the expression can give the CFA. The block is kept as an
            // address in the record, so the section must stay mapped until it has been evaluated.
            state->cfaRegister = kRZRCTRDwarfRegisterCount;
            state->cfaExpression = reinterpret_cast<std::uint64_t>(block);
            state->cfaExpressionLimit = cursor->end;
            break;
        case 0x10:
        case 0x16: {
            const std::uint64_t reg = RZRCTRParseULEB128AndAdvance(cursor);
            if (!validRegister(reg,
                               opcode == 0x10
                                   ? "Error: Found an invalid DW_CFA_expression register number"
                                   : "Error: Found an invalid DW_CFA_val_expression register "
                                     "number"))
                return false;
            if (!skipBlock(cursor, &block)) return false;
            // Both forms keep the block and its limit for later evaluation. With 0x10 the result
            // is the address where the register was saved; with 0x16 it is the register's value
            // itself.
            state->registers[reg] = {
                opcode == 0x10 ? RZRCTRDwarfRegisterAtExpression : RZRCTRDwarfRegisterIsExpression,
                reinterpret_cast<std::uint64_t>(block), cursor->end};
            break;
        }
        case 0x2e:  // GNU_args_size: the unwinder does not adjust for it
            RZRCTRParseULEB128AndAdvance(cursor);
            break;
        case 0x14:
        case 0x15:
        case 0x2d:
        case 0x2f:
            // These cannot be passed over: without handling their operands, the next byte read
            // would not be an opcode.
            RZRCTRSDKLogWarn("Error: Unimplemented DWARF instruction 0x%x", opcode);
            return false;
        default:
            RZRCTRSDKLogWarn("Error: Unrecognized DWARF instruction 0x%x", opcode);
            RZRCTRSDKLogWarn("Error: Failed to execute dwarf instruction 0x%x", opcode);
            return false;
    }
    // A short operand has been decoded as 0 and may already be in the state; this result tells the
    // caller to discard it.
    return !cursor->failed;
}

}  // namespace

// Runs instructions on a state that the caller supplies, so the FDE's run can build on the CIE's.
// An empty stream succeeds and leaves the state as it is. An offset of INT64_MAX runs a stream to
// its end.
bool RZRCTRDwarfInstructionsEnumerate(const RZRCTRDwarfInstructions* instructions,
                                      const RZRCTRDwarfCIERecord* cie, RZRCTRDwarfState* state,
                                      std::int64_t pcOffset) {
    if (instructions == nullptr || cie == nullptr || state == nullptr) return false;
    if (instructions->length == 0) return true;
    if (instructions->start == nullptr) return false;
    RZRCTRDwarfCursor cursor{instructions->start, instructions->start + instructions->length,
                             false};
    // Locations count from the start of the function. With rows starting at 0, 1 and 4 and
    // pcOffset 1, the rules given at 1 are applied, the advance to 4 ends the loop, and the rules
    // given at 4 are not reached.
    std::int64_t location = 0;
    // A row applies from its own location on: the one starting at pcOffset
    // is included.
    while (cursor.position < cursor.end && location <= pcOffset) {
        if (!executeInstruction(&cursor, cie, state, &location)) {
            if (cursor.failed) RZRCTRSDKLogWarn("Error: DWARF instruction runs past its record");
            return false;
        }
    }
    return true;
}

// Sets up the machine with one value on its stack: 0 for a CFA expression, the CFA itself for a
// register's expression. Afterwards the cursor still stands on the block's length, so the
// preparing step must follow before any opcode runs.
bool RZRCTRDwarfExpressionMachineInit(RZRCTRDwarfExpressionMachine* machine,
                                      const std::uint8_t* block, const std::uint8_t* limit,
                                      const RZRCTRUnwindRegisters* registers,
                                      std::uint64_t initialValue) {
    if (machine == nullptr) return false;
    machine->stackPointer = 0;
    // The machine counts as invalid until the end of the set-up, so one whose set-up failed is
    // reported as finished and yields no result.
    machine->valid = false;
    if (reinterpret_cast<std::uintptr_t>(block) < kRZRCTRMinimumValidAddress || limit < block) {
        RZRCTRSDKLogWarn("Error: unable to init DWARF expression machine");
        return false;
    }
    machine->stack[machine->stackPointer++] = initialValue;
    machine->cursor = RZRCTRDwarfCursor{block, limit, false};
    machine->registers = registers;
    machine->valid = true;
    return true;
}

// Moves the cursor past the length and bounds it by the expression's end. It may run only once per
// set-up, as a second call would take the first opcodes for a length. An empty expression is
// refused.
bool RZRCTRDwarfExpressionMachinePrepareForExecution(RZRCTRDwarfExpressionMachine* machine) {
    const std::uint8_t* start = nullptr;
    const std::uint8_t* end = nullptr;
    if (!blockBounds(machine->cursor.position, machine->cursor.end, &start, &end) || start == end) {
        RZRCTRSDKLogWarn("Error: DWARF expression length is zero");
        RZRCTRSDKLogWarn("Error: unable to prepare for execution");
        return false;
    }
    machine->cursor = RZRCTRDwarfCursor{start, end, false};
    return true;
}

bool RZRCTRDwarfExpressionMachineIsFinished(const RZRCTRDwarfExpressionMachine* machine) {
    // An invalid machine counts as finished so that a loop over the opcodes ends; fetching the
    // result then reports the failure.
    if (!machine->valid) return true;
    return machine->cursor.position >= machine->cursor.end;
}

namespace {
// A full stack makes the machine invalid for good, and the value is dropped.
bool push(RZRCTRDwarfExpressionMachine* machine, std::uint64_t value) {
    if (machine->stackPointer >= kRZRCTRDwarfExpressionStackSize) {
        machine->valid = false;
        return false;
    }
    machine->stack[machine->stackPointer++] = value;
    return true;
}
// An empty stack gives 0 and makes the machine invalid. The opcodes can thus pop both operands and
// test validity once.
std::uint64_t pop(RZRCTRDwarfExpressionMachine* machine) {
    if (machine->stackPointer <= 0) {
        machine->valid = false;
        return 0;
    }
    return machine->stack[--machine->stackPointer];
}
}  // namespace

// Runs one opcode: it takes operands from the stack or the opcode stream and pushes its result.
// False stops the evaluation. Arithmetic is on unsigned 64-bit values and wraps.
bool RZRCTRDwarfExpressionMachineExecuteNextOpcode(RZRCTRDwarfExpressionMachine* machine) {
    RZRCTRDwarfCursor* cursor = &machine->cursor;
    const std::uint8_t opcode = RZRCTRParseUint8AndAdvance(cursor);
    // These 32 opcodes carry their value: 0x33 pushes 3.
    if (opcode >= 0x30 && opcode <= 0x4f) return push(machine, opcode - 0x30);
    if (opcode >= 0x70 && opcode <= 0x8f) {
        // The register number is part of the opcode and a signed offset follows: 77 08 pushes the
        // value of register 7 plus 8.
        const std::int64_t offset = RZRCTRParseLEB128AndAdvance(cursor);
        if (cursor->failed || machine->registers == nullptr) return false;
        return push(machine,
                    machine->registers->value[opcode - 0x70] + static_cast<std::uint64_t>(offset));
    }
    switch (opcode) {
        case 0x06: {
            const std::uint64_t address = pop(machine);
            std::uint64_t value = 0;
            if (!readWord(address, &value)) {
                RZRCTRSDKLogWarn("Error: DW_OP_deref failed to read memory");
                return false;
            }
            return push(machine, value);
        }
        case 0x12: {
            if (machine->stackPointer <= 0) return false;
            // Duplicates the top value.
            return push(machine, machine->stack[machine->stackPointer - 1]);
        }
        case 0x16: {
            const std::uint64_t a = pop(machine);
            const std::uint64_t b = pop(machine);
            // The old top goes back first, so the value below it becomes the new top.
            return push(machine, a) && push(machine, b) && machine->valid;
        }
        case 0x1a: {
            const std::uint64_t a = pop(machine);
            const std::uint64_t b = pop(machine);
            return push(machine, a & b) && machine->valid;
        }
        case 0x22: {
            const std::uint64_t a = pop(machine);
            const std::uint64_t b = pop(machine);
            return push(machine, a + b) && machine->valid;
        }
        case 0x23: {
            const std::uint64_t a = pop(machine);
            // The second summand comes from the opcode stream and not from the stack.
            const std::uint64_t operand = RZRCTRParseULEB128AndAdvance(cursor);
            return !cursor->failed && push(machine, a + operand) && machine->valid;
        }
        case 0x2e: {
            const std::uint64_t a = pop(machine);
            const std::uint64_t b = pop(machine);
            return push(machine, a != b ? 1 : 0) && machine->valid;
        }
        case 0x94: {
            const std::uint64_t address = pop(machine);
            const std::uint8_t size = RZRCTRParseUint8AndAdvance(cursor);
            // Checked before the read, because the bytes are copied into an 8-byte variable.
            if (size != 1 && size != 2 && size != 4 && size != 8) {
                RZRCTRSDKLogWarn("Error: unrecognized DW_OP_deref_size argument %x", size);
                return false;
            }
            // The variable has to start at zero: a shorter read fills only part of it, and on
            // these little-endian targets the rest stays as zero upper bytes. The bytes 34 12 with
            // size 2 give 0x1234.
            std::uint64_t value = 0;
            if (!RZRCTRReadMemory(static_cast<std::uintptr_t>(address), &value, size)) {
                RZRCTRSDKLogWarn("Error: DW_OP_deref failed to read memory");
                return false;
            }
            return machine->valid && push(machine, value);
        }
        default:
            RZRCTRSDKLogWarn("Error: Unrecognized DWARF expression opcode 0x%x", opcode);
            return false;
    }
}

bool RZRCTRDwarfExpressionMachineGetResult(const RZRCTRDwarfExpressionMachine* machine,
                                           std::uint64_t* result) {
    // The cursor must stand exactly on the end of the expression. This also catches a run that was
    // broken off early by an invalid machine.
    if (machine->cursor.position != machine->cursor.end || machine->cursor.failed) {
        RZRCTRSDKLogWarn("Error: DWARF expression hasn't completed execution");
        return false;
    }
    if (!machine->valid || machine->stackPointer <= 0) {
        RZRCTRSDKLogWarn("Error: failed to get DWARF expression result");
        return false;
    }
    *result = machine->stack[machine->stackPointer - 1];
    return true;
}

// Carries a block from set-up through preparation and the opcode loop to its result, the value on
// top of the stack. The output is written only on success. Both pointers have to be at least
// kRZRCTRMinimumValidAddress, which rules out null along with other very low addresses.
bool RZRCTRDwarfEvalulateExpression(const std::uint8_t* block, const std::uint8_t* limit,
                                    const RZRCTRUnwindRegisters* registers,
                                    std::uint64_t initialValue, std::uint64_t* result) {
    if (reinterpret_cast<std::uintptr_t>(block) < kRZRCTRMinimumValidAddress ||
        reinterpret_cast<std::uintptr_t>(result) < kRZRCTRMinimumValidAddress) {
        RZRCTRSDKLogWarn("Error: inputs invalid");
        return false;
    }
    RZRCTRDwarfExpressionMachine machine;
    if (!RZRCTRDwarfExpressionMachineInit(&machine, block, limit, registers, initialValue))
        return false;
    if (!RZRCTRDwarfExpressionMachinePrepareForExecution(&machine)) return false;
    while (!RZRCTRDwarfExpressionMachineIsFinished(&machine)) {
        if (!RZRCTRDwarfExpressionMachineExecuteNextOpcode(&machine)) {
            RZRCTRSDKLogWarn("Error: failed to execute DWARF machine opcode");
            return false;
        }
    }
    if (!RZRCTRDwarfExpressionMachineGetResult(&machine, result)) return false;
    return true;
}

bool RZRCTRDwarfGetCFA(const RZRCTRDwarfState* state, const RZRCTRUnwindRegisters* registers,
                       std::uint64_t* cfa) {
    if (state == nullptr || registers == nullptr || cfa == nullptr) return false;
    // The expression is tested first because the instruction that sets it makes the register
    // number unusable.
    if (state->cfaExpression != 0) {
        if (!RZRCTRDwarfEvalulateExpression(
                reinterpret_cast<const std::uint8_t*>(state->cfaExpression),
                state->cfaExpressionLimit, registers, 0, cfa)) {
            RZRCTRSDKLogWarn("Error: failed to compute CFA expression");
            return false;
        }
        return true;
    }
    if (state->cfaRegister >= kRZRCTRDwarfRegisterCount) return false;
    *cfa =
        registers->value[state->cfaRegister] + static_cast<std::uint64_t>(state->cfaRegisterOffset);
    return true;
}

// Turns one rule into the caller's value, using the registers of the frame being left. A failure
// is logged and gives 0, which the caller cannot tell from a saved 0.
std::uint64_t RZRCTRDwarfGetSavedRegister(const RZRCTRUnwindRegisters* registers, std::uint64_t cfa,
                                          RZRCTRDwarfRegister location) {
    std::uint64_t value = 0;
    switch (location.location) {
        case RZRCTRDwarfRegisterInCFA:
            // The offset is stored unsigned and the addition wraps: CFA 0x1000 with an offset of
            // -16 reads the word at 0x0ff0.
            if (!readWord(cfa + location.value, &value)) {
                RZRCTRSDKLogWarn("Error: Unable to read CFA value");
                return 0;
            }
            return value;
        case RZRCTRDwarfRegisterOffsetFromCFA:
            // No instruction handled above creates this kind of rule.
            RZRCTRSDKLogWarn("Error: OffsetFromCFA unhandled");
            return 0;
        case RZRCTRDwarfRegisterInRegister:
            return location.value < kRZRCTRDwarfRegisterCount ? registers->value[location.value]
                                                              : 0;
        case RZRCTRDwarfRegisterAtExpression:
        case RZRCTRDwarfRegisterIsExpression: {
            std::uint64_t result = 0;
            // The CFA is the value the expression starts with, on its stack.
            if (!RZRCTRDwarfEvalulateExpression(
                    reinterpret_cast<const std::uint8_t*>(location.value), location.limit,
                    registers, cfa, &result)) {
                RZRCTRSDKLogWarn("Error: unable to evaluate expression");
                return 0;
            }
            // One kind stops here with the result as the value; the other takes it as an address
            // and reads the saved word there.
            if (location.location == RZRCTRDwarfRegisterIsExpression) return result;
            if (!readWord(result, &value)) {
                RZRCTRSDKLogWarn("Error: Unable to read memory computed from expression");
                return 0;
            }
            return value;
        }
        case RZRCTRDwarfRegisterUndefined:
            return 0;
        default:
            RZRCTRSDKLogWarn("Error: Unrecognized register save location 0x%x", location.location);
            return 0;
    }
}

// Builds the caller's registers in a copy and stores them only at the very end. The output may
// therefore be the same object as the input, and it stays untouched when the step is refused.
bool RZRCTRDwarfUnwindAssignRegisters(const RZRCTRDwarfState* state,
                                      const RZRCTRUnwindRegisters* registers, std::uint64_t cfa,
                                      std::uint64_t returnAddressRegister,
                                      RZRCTRUnwindRegisters* output) {
    RZRCTRUnwindRegisters copy = *registers;
    for (int i = 0; i < kRZRCTRDwarfRegisterCount; ++i) {
        if (state->registers[i].location == RZRCTRDwarfRegisterUnused) continue;
        // Rules are evaluated against the original registers and not the copy, so a register
        // already restored cannot distort the next one.
        copy.value[i] = RZRCTRDwarfGetSavedRegister(registers, cfa, state->registers[i]);
    }
    const int sp = RZRCTRUnwindStackPointerRegister(registers->architecture);
    // By definition the CFA is the caller's stack pointer, so it overrides whatever a rule gave
    // for that register. If it equals the present one, the step is refused, since the walk would
    // not have moved up the stack.
    copy.value[sp] = cfa;
    if (copy.value[sp] == registers->value[sp]) {
        RZRCTRSDKLogWarn("Error: Stack pointer hasn't changed");
        return false;
    }
    // The number comes from the CIE, so it is checked before it indexes the rules and values
    // below.
    if (returnAddressRegister >= kRZRCTRDwarfRegisterCount) return false;
    // An undefined return address ends the stack.
    if (state->registers[returnAddressRegister].location == RZRCTRDwarfRegisterUndefined) {
        copy.pc = 0;
    } else {
        copy.pc = copy.value[returnAddressRegister];
        // On arm64 the return address is held in a register. If that register comes out with the
        // value it had before the step, nothing was restored and the same address would be
        // reported again, so the step is refused.
        const bool linkRegister = registers->architecture == RZRCTRUnwindArchitecture::arm64;
        if (linkRegister && copy.pc == registers->value[returnAddressRegister]) {
            RZRCTRSDKLogWarn("Error: PC hasn't changed");
            return false;
        }
    }
    *output = copy;
    return true;
}

// Replaces the registers of one frame by those of its caller. The parsed record must belong to the
// function containing the pc. On failure the registers keep their values, because they are written
// only by the last step, once all its checks have passed.
bool RZRCTRDwarfUnwindComputeRegisters(const RZRCTRDwarfCFIRecord* record,
                                       RZRCTRUnwindRegisters* registers) {
    if (record == nullptr || registers == nullptr) return false;
    RZRCTRDwarfState state;
    // The CIE's instructions hold for the whole function, so they run to their end, whatever the
    // pc.
    if (!RZRCTRDwarfInstructionsEnumerate(&record->cie.instructions, &record->cie, &state,
                                          INT64_MAX)) {
        RZRCTRSDKLogWarn("Error: Unable to run CIE instructions");
        return false;
    }
    // Taken between the two runs: the restore instructions in the FDE go back to precisely these
    // rules.
    state.initial = static_cast<const RZRCTRDwarfRow&>(state);
    state.hasInitial = true;
    // The subtraction is done unsigned and then read as signed. A pc of 0x1010 in a function
    // starting at 0x1000 gives 0x10, while a pc just below the start gives a negative number and
    // is refused.
    const std::int64_t pcOffset =
        static_cast<std::int64_t>(registers->pc - record->fde.startAddress);
    if (pcOffset < 0) {
        RZRCTRSDKLogWarn("Error: The FDE pcOffset value cannot be negative");
        return false;
    }
    if (!RZRCTRDwarfInstructionsEnumerate(&record->fde.instructions, &record->cie, &state,
                                          pcOffset)) {
        RZRCTRSDKLogWarn("Error: Unable to run FDE instructions");
        return false;
    }
    std::uint64_t cfa = 0;
    if (!RZRCTRDwarfGetCFA(&state, registers, &cfa)) {
        RZRCTRSDKLogWarn("Error: failed to get CFA");
        return false;
    }
    // The registers serve as input and output at once, which the assignment allows by working on a
    // copy.
    if (!RZRCTRDwarfUnwindAssignRegisters(&state, registers, cfa, record->cie.returnAddressRegister,
                                          registers)) {
        RZRCTRSDKLogError("Error: Unable to assign DWARF registers");
        return false;
    }
    return true;
}
