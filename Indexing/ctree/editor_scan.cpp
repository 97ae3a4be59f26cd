// The editor's scans: the scan menu, choosing an index and entering a key, the passes that
// view, change or delete the records found, and the display of keys.
#include "ctree.h"
#include "icommon/ShellConsole.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Runs the operator's scan loop over one table. shellView asks for a scan mode, has shellReadKey
// pick an index and build a target key where the mode needs one, then lets shellScanPass fetch
// records into image and shellShowFound display them and offer the change or deletion.
// shellScanState carries the chosen index from one menu round to the next, so "next" and
// "previous" continue the scan begun earlier. printKey and dumpKey show a key's bytes, by segment
// or raw.
const int keyRoom = 2049;

// What a scan mode asks for and which mode its later passes use.
struct ScanMode {
    // When false the mode keeps the index left in shellScanState by an earlier round and asks for
    // nothing.
    bool needsIndex;
    // Asks for a value for each segment of the index as well. It also rules out physical order,
    // which has no key to compare with.
    bool withValues;
    // It is -1 for last in set, <= and <, and 0 for the other modes.
    int fill; // last argument of finishKey
    // A loop uses its own mode for the first pass only. Mode 5 finds the first record >= the
    // target and then goes on with 10, next record; repeating 5 would search for the same target
    // again.
    int continuing;
};

// Indexed by mode 1..13.
const ScanMode scanModes[] = {
    {false, false, 0, 0},  {true, true, 0, 3},   {true, true, -1, 4},  {false, false, 0, 3}, {false, false, 0, 4},
    {true, true, 0, 10},   {true, true, 0, 10},  {true, true, -1, 11}, {true, true, -1, 11}, {true, true, 0, 10},
    {false, false, 0, 10}, {false, false, 0, 11}, {true, false, 0, 10}, {true, false, 0, 11},
};

// The opposite direction of a continuing mode (3 and 4, 10 and 11).
int reversed(int mode) {
    switch (mode) {
    case 3: return 4;
    case 4: return 3;
    case 10: return 11;
    case 11: return 10;
    // Modes without an opposite come back unchanged, so a reversed loop from mode 1 still starts
    // at the first in set and only its later passes turn from 3 to 4.
    default: return mode;
    }
}

// Copies the value out because a segment can start at any byte offset, where reading through a
// cast pointer could be misaligned. The caller must make sure that sizeof(T) bytes are there.
template <typename T>
T keyValue(const char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

// Runs one pass on the index in shellScanState, which may be -1 for physical order. The key
// matters only to modes 1, 2 and 5 to 9, and significantLength only to 1 and 2, so continuing
// passes ignore both. A return of 0 means that a record was found.
int TCtreeTable::shellScanPass(int mode, char* key, int significantLength) {
    int index = shellScanState;
    switch (mode) {
    case 1: return firstInSet(index, key, image, significantLength);
    case 2: return lastInSet(index, key, image, significantLength);
    case 3: return nextInSet(index, image);
    case 4: return previousInSet(index, image);
    case 5: return getGTERecord(index, key, image);
    case 6: return getGTRecord(index, key, image);
    case 7: return getLTERecord(index, key, image);
    case 8: return getLTRecord(index, key, image);
    case 9: return getRecord(index, key, image);
    case 10: return nextRecord(index, image);
    case 11: return previousRecord(index, image);
    case 12: return firstRecord(index, image);
    // Stands for mode 13; shellView has already refused numbers outside 1 to 13.
    default: return lastRecord(index, image);
    }
}

// A record was found: show it, and when modifying or deleting offer the change.
void TCtreeTable::shellShowFound(int mode) {
    shellprintf("\n");
    // The whole record is shown first when modifying, because the loop below stops at each field
    // with a question.
    if (mode == 1) {
        for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, false);
        shellprintf("\n");
    }
    bool changed = false;
    for (unsigned position = 0; position < numFields; ++position) {
        printFieldLine(position, false);
        if (mode == 1 && yesNo("Modify this field")) {
            shellprintf("Enter new value: ");
            // The position is that of the displayed line, and shellFieldOrder turns it into the
            // field to edit. Only an entry that returns 0 counts as a change, so a record whose
            // entries were all declined or failed never reaches the commit question.
            if (shellinpfld(shellFieldOrder[position], 1) == 0) changed = true;
        }
    }
    if (changed) {
        shellprintf("\nModified record in memory is as follows:\n");
        for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, false);
        if (yesNo("\nCommit changes to disk")) {
            // Writes from image, the same buffer the scan pass filled, so the fields that were not
            // edited go back as they were read.
            int code = modifyRecord(image);
            if (code != 0)
                shellprintf("\nModification failed with code %d.\n", code);
            else
                shellprintf("\nModification succeeded.\n");
        } else {
            shellprintf("\nRecord not modified.\n");
        }
    }
    if (mode == -1) {
        if (yesNo("\nWould you like to PERMANENTLY delete this record")) {
            int code = deleteRecord();
            if (code != 0)
                shellprintf("\nDeletion failed with code %d.\n", code);
            else
                shellprintf("\nRecord deleted.\n");
        } else {
            shellprintf("\nRecord NOT deleted.\n");
        }
    }
}

// Takes mode 0 to view, 1 to modify and -1 to delete. Invalid answers go back to the menu, while a
// completed or failed scan ends in the question whether to continue.
void TCtreeTable::shellView(int mode) {
    // Both buffers start zeroed, and the nothrow form turns a lack of memory into a quiet return
    // instead of an exception.
    std::unique_ptr<char[]> key(new (std::nothrow) char[keyRoom]());
    std::unique_ptr<char[]> text(new (std::nothrow) char[keyRoom]());
    if (!key || !text) return;
    if (mode != 0 && accessMode == RYIndexing::TAccessReadOnly) {
        shellprintf("\nSorry, the table is open in read-only mode\n");
        return;
    }
    const char* upper = mode == 0 ? "VIEWING" : mode == 1 ? "MODIFYING" : "DELETING";
    const char* lower = mode == 0 ? "viewing" : mode == 1 ? "modifying" : "deleting";
    for (;;) {
        shellprintf("\n*** %s RECORDS.  Available scan modes are as follows.\n", upper);
        shellprintf("0: exit this menu\n1: first in set\n2: last in set\n");
        shellprintf("3: next in set\n4: previous in set\n");
        shellprintf("5: >= target\n6: > target\n7: <= target\n");
        shellprintf("8: < target\n9: equals target\n10: next record\n");
        shellprintf("11: previous record\n12: first record\n13: last record\n");
        if (!utilities.empty()) shellprintf("14: shell utilities\n");
        if (mode == 0) shellprintf("-N: If you would like to loop, enter -N instead of N (1 <= N <= 13).\n");
        shellprintf("\nSelect a scan mode from the above list: ");
        int scan = getInteger();
        if (scan == 0) {
            shellprintf("\nEscaping this menu\n");
            return;
        }
        if (scan == 14 && !utilities.empty()) {
            shellUtilities();
            continue;
        }
        // Looping is offered for viewing only; in the other two modes a negative number falls
        // through to the invalid-mode message. The bound of -13 keeps the negated value inside the
        // scanModes table.
        bool repeated = mode == 0 && scan < 0 && scan >= -13;
        if (repeated) scan = -scan;
        if (scan < 1 || scan > 13) {
            shellprintf("\nInvalid scan mode - please try again.\n");
            continue;
        }
        const ScanMode& kind = scanModes[scan];
        memset(key.get(), 0, keyRoom);
        // shellReadKey lowers this as it fills the key, so keyRoom - room is afterwards the number
        // of bytes written.
        int room = keyRoom;
        if (kind.needsIndex) shellScanState = shellReadKey(key.get(), &room, kind.fill, kind.withValues);
        // The state is -2 after a failed shellReadKey and after the table is closed. Modes that
        // ask for no index are then refused too, until a mode that does ask succeeds. The value -1
        // passes, as it means physical order.
        if (shellScanState < -1) {
            // The menu is offered again by this loop, never by a nested call: an operator (or a
            // transcript) answering wrongly without end must not grow the stack.
            shellprintf("\nSorry, key number is invalid, try again.\n");
            continue;
        }
        if (kind.withValues) printKey(shellScanState, key.get(), keyRoom - room);
        int significantLength = 0;
        if (scan == 1 || scan == 2) {
            shellprintf("Enter a significant length: ");
            significantLength = getInteger();
            // Refused here, before the table logs the scan: a length outside the key would take
            // bytes past the key buffer.
            if (!setLengthFits(shellScanState, significantLength)) {
                shellprintf("\nThe significant length must be from 1 to %d, and not end inside a number.\n",
                            static_cast<int>(indexDefs[shellScanState].ikeylen));
                continue;
            }
        }
        // Without looping, exactly one pass is made and the continuing mode is never used.
        int times = 1;
        int first = scan;
        int next = kind.continuing;
        if (repeated) {
            shellprintf("Enter number of times K to loop (0 means until error occurs, -K to reverse direction): ");
            times = getInteger();
            // The sign gives the direction and the size gives the count. For example, -10 at the
            // menu and then -5 here runs mode 11 five times, while -1 and then -5 runs mode 1 once
            // and mode 4 up to four times.
            if (times < 0) {
                shellprintf("Reversing looping direction.\n");
                first = reversed(first);
                next = reversed(next);
                // INT32_MIN has no positive counterpart in an int, so negating it would overflow;
                // the largest count is used instead.
                times = times == INT32_MIN ? INT32_MAX : -times;
            }
            if (times > 0)
                shellprintf("Command will be repeated up to %d times.\n", times);
            else
                shellprintf("Command will be repeated until no record found or an error occurs.\n");
        }
        int current = first;
        for (int pass = 1; times == 0 || pass <= times; ++pass) {
            int code = shellScanPass(current, key.get(), significantLength);
            if (code != 0) {
                // Running out of records is the normal end of a scan and is told apart from a real
                // engine error, which is printed with its code.
                if (noRecordFound()) {
                    if (repeated)
                        shellprintf("\nNo record found at looping iteration %d.\n", pass);
                    else
                        shellprintf("\nNo record found.\n");
                } else {
                    if (repeated) shellprintf("Failure at looping iteration %d.\n", pass);
                    shellprintf("\nERROR: ISAM error code %d.\n", code);
                    shellprintf("DESCRIPTION: %s.\n", errToString(code));
                    if (code == 48) {
                        shellprintf("Note that certain operations (last and previous record\n");
                        shellprintf("for physical order) are not supported by C-Tree.\n");
                    }
                }
                break;
            }
            shellShowFound(mode);
            // From the second pass on, the scan moves from the record just found instead of
            // searching by key.
            current = next;
            // With a count of 0 the loop condition never ends the loop, so it stops here before
            // ++pass could overflow.
            if (times == 0 && pass == INT32_MAX) break;
        }
        snprintf(text.get(), keyRoom, "\nContinue %s records", lower);
        if (!yesNo(text.get())) return;
    }
}

// Returns the index from 0 up, -1 for physical order or -2 on failure, and the caller stores that
// as shellScanState. On success with values, key holds the finished key and *room what is left of
// the buffer.
int TCtreeTable::shellReadKey(char* key, int* room, int fill, int withValues) {
    int count = static_cast<int>(numIndexes);
    shellprintf("\nList of indexes:\n");
    for (int i = 0; i < count; ++i) shellprintf("%2d: %s\n", i + 1, indexNames[i] ? indexNames[i] : "");
    // Raising the lowest choice to 1 is what keeps physical order from being chosen when a key is
    // wanted.
    int lowest = withValues ? 1 : 0;
    int choice;
    for (;;) {
        if (withValues)
            shellprintf("\nSelect an index from 1 to %u: ", static_cast<unsigned>(count));
        else
            shellprintf("\nSelect an index from 1 to %u (or 0 for physical order): ", static_cast<unsigned>(count));
        choice = getInteger();
        if (choice >= lowest && choice <= count) break;
        shellprintf("You must select a number from %d to %d\n", lowest, count);
        // Without an index to choose, or nobody left to answer, asking again would never end.
        if (count < lowest || shellInputEnded()) return -2;
    }
    if (choice == 0) return -1;
    // The list is numbered from 1, while indexDefs and indexNames are subscripted from 0.
    int index = choice - 1;
    if (!withValues) return index;
    const IIDX& def = indexDefs[index];
    // Checked before any prompt, so the operator does not type values for a key that cannot fit.
    if (*room < def.ikeylen) {
        debug(1, "shellReadKey: buffer size %d too small for key %d\n", *room, index);
        return -2;
    }
    char* position = key;
    for (int s = 0; s < def.inumseg; ++s) {
        // Here soffset is a field number, used to subscript fieldInfo, and not a byte offset into
        // the record.
        int field = def.seg[s].soffset;
        shellprintf("Enter value for %-15s (segment %2d of %2d): ", fieldInfo[field].name, s + 1, def.inumseg);
        char line[SHELL_LINE_SIZE];
        shellgets(line, sizeof line);
        // Receives position and room by address so that each segment follows the one before; the
        // segments must therefore be filled in index order.
        if (fillKeySegment(&position, room, line, 1, index, s) < 0) {
            shellprintf("\nError during parsing\n");
            return -2;
        }
    }
    if (finishKey(&position, room, index, fill) != 0) {
        shellprintf("\nError while terminating key string\n");
        return -2;
    }
    return index;
}

// Length is the number of bytes actually in the key, which may differ from the schema's ikeylen.
// Physical order, index -1, has no key and prints nothing.
void TCtreeTable::printKey(int index, char* key, int length) {
    if (index < 0 || static_cast<unsigned>(index) >= numIndexes || !key) return;
    const IIDX& def = indexDefs[index];
    if (length == def.ikeylen)
        shellprintf("\nIndex %d, key length %d.\n", index, length);
    else
        shellprintf("\nIndex %d, actual key length %d, schema key length %d.\n", index, length, def.ikeylen);
    int at = 0;
    for (int s = 0; s < def.inumseg; ++s) {
        const ISEG& seg = def.seg[s];
        // A segment is read only from the bytes the caller says the key holds.
        if (at + seg.slength > length) break;
        const TFieldInfo& info = fieldInfo[seg.soffset];
        const char* bytes = key + at;
        bool unsignedValue = info.unsignedFlag != 0;
        shellprintf("Segment %d (%-15s, %3d bytes): ", s + 1, info.name, seg.slength);
        switch (info.kind) {
        case TFieldKindFixedString:
        case TFieldKindVarString:
        case TFieldKindBinary:
            shellprintf("'%s'\n", shellEscaped(bytes, static_cast<size_t>(seg.slength), "\\x%02X", true).c_str());
            break;
        case TFieldKindInt32:
        case TFieldKindInt16:
        case TFieldKindInt8: {
            // The hexadecimal form shows the segment's bytes; the decimal one its value.
            unsigned raw = info.kind == TFieldKindInt32   ? keyValue<uint32_t>(bytes)
                           : info.kind == TFieldKindInt16 ? keyValue<uint16_t>(bytes)
                                                          : keyValue<uint8_t>(bytes);
            // The raw value was widened without its sign, so it is narrowed to the field's own
            // width first. A one-byte segment holding 0xFF prints as 0xFF = -1 when signed and
            // 0xFF = 255 when unsigned.
            int value = info.kind == TFieldKindInt32   ? static_cast<int>(static_cast<int32_t>(raw))
                        : info.kind == TFieldKindInt16 ? static_cast<int16_t>(raw)
                                                       : static_cast<int8_t>(raw);
            if (unsignedValue) shellprintf("0x%X = %u\n", raw, raw);
            else shellprintf("0x%X = %d\n", raw, value);
            break;
        }
        case TFieldKindInt64: {
            uint64_t value = keyValue<uint64_t>(bytes);
            if (unsignedValue) shellprintf("0x%llX = %llu ", static_cast<unsigned long long>(value),
                                           static_cast<unsigned long long>(value));
            else shellprintf("0x%llX = %lld ", static_cast<unsigned long long>(value), static_cast<long long>(value));
            break;
        }
        case TFieldKindDouble:
            shellprintf("%f", keyValue<double>(bytes));
            break;
        default:
            shellprintf("printKey: field %u of unknown type %u", static_cast<unsigned>(seg.soffset), info.kind);
            break;
        }
        // Advances by the schema's segment length whatever the field's kind, so a field of unknown
        // type does not shift the segments after it.
        at += seg.slength;
    }
    if (def.ikeydup) {
        int suffix = duplicateSuffixLength();
        // What remains after the segments must be exactly the suffix. With segments of 8 bytes and
        // a suffix of 4, a 12-byte key passes, and a key of any other length is reported without
        // reading a suffix.
        if (length - at != suffix)
            shellprintf("Duplicate key inconsistent with suffix.\n");
        else if (suffix == 8)
            shellprintf("Duplicate key suffix %llX.\n", static_cast<unsigned long long>(keyValue<uint64_t>(key + at)));
        else
            shellprintf("Duplicate key suffix 0x%08X.\n", keyValue<uint32_t>(key + at));
    }
    shellprintf("\n");
}

// Prints 16 bytes to a row, in hexadecimal and then as characters, and waits for a line after each
// row. A key of 20 bytes gives rows headed 1 and 17, the second with 4 bytes. A null key shows
// only the length.
void TCtreeTable::dumpKey(char* key, int length) {
    shellprintf("\nKey length is %d\n", length);
    for (int row = 0; key && row < length; row += 16) {
        int end = row + 16 < length ? row + 16 : length;
        shellprintf("*** %d ***: ", row + 1);
        // The cast stops a negative char from being widened with its sign, which would print 0xFF
        // as FFFFFFFF.
        for (int i = row; i < end; ++i) shellprintf("%X ", static_cast<unsigned char>(key[i]));
        shellprintf("\n'");
        for (int i = row; i < end; ++i) shellprintf("%c", key[i]);
        shellprintf("'\nPress carriage return to continue: ");
        char line[SHELL_LINE_SIZE];
        shellgets(line, sizeof line);
        shellprintf("\n");
    }
}
