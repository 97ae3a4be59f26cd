// Showing and entering one field of the record image, and printing whole records on the
// console or into the table's log.
#include "ctree.h"
#include "ctree/typed_numbers.h"
#include "icommon/ShellConsole.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Copies the bytes out because a field may lie at any offset in the image; reading through a cast
// pointer could be misaligned.
template <typename T>
T fieldValue(const char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

// The attribute lets the compiler check the arguments against the format.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    // Longer text is cut. The longest number printed here, a double of 309 digits with sign, point
    // and six decimals, takes 317 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

// Gives one field of the image as text for both the console and the log. False means no image, a
// field number out of range or an unknown kind, and the text is then left as it was.
bool TCtreeTable::fieldText(short field, std::string& text) {
    if (!image || field < 0 || static_cast<unsigned>(field) >= fieldsSet) return false;
    const TFieldInfo& info = fieldInfo[field];
    const char* at = image + info.offset;
    bool unsignedValue = info.unsignedFlag != 0;
    // A string never runs past the image, whatever the field holds.
    size_t room = imageSize - static_cast<unsigned>(info.offset);
    switch (info.kind) {
    case TFieldKindFixedString:
    case TFieldKindVarString: {
        // A fixed string is bounded by its length and a variable one by the rest of the image;
        // both end earlier at a zero byte. With an image of 100 bytes, offset 90 and length 20, at
        // most 10 bytes are read.
        size_t limit = info.kind == TFieldKindFixedString ? static_cast<size_t>(info.length) : room;
        if (limit > room) limit = room;
        text = "'" + shellEscaped(at, strnlen(at, limit), "\\x%02X", false) + "'";
        return true;
    }
    case TFieldKindInt32:
        // The flag decides how the same bytes are read: four bytes of 0xFF show as 4294967295 or
        // as -1.
        text = unsignedValue ? formatted("%lu", static_cast<unsigned long>(fieldValue<uint32_t>(at)))
                             : formatted("%ld", static_cast<long>(fieldValue<int32_t>(at)));
        return true;
    case TFieldKindInt16:
        text = unsignedValue ? formatted("%hu", fieldValue<uint16_t>(at)) : formatted("%hd", fieldValue<int16_t>(at));
        return true;
    case TFieldKindInt8:
        text = unsignedValue ? formatted("%u", static_cast<unsigned>(fieldValue<uint8_t>(at)))
                             : formatted("%d", static_cast<int>(fieldValue<int8_t>(at)));
        return true;
    case TFieldKindBinary:
        text.clear();
        // Without the unsigned cast a byte such as 0xFF could be sign-extended and print as eight
        // digits.
        for (int i = 0; i < info.length; ++i) text += formatted("\\x%02X", static_cast<unsigned char>(at[i]));
        return true;
    case TFieldKindInt64:
        text = unsignedValue ? formatted("%llu", static_cast<unsigned long long>(fieldValue<uint64_t>(at)))
                             : formatted("%lld", static_cast<long long>(fieldValue<int64_t>(at)));
        return true;
    case TFieldKindDouble:
        text = formatted("%f", fieldValue<double>(at));
        return true;
    default:
        return false;
    }
}

// 0xFFFF stands for a field number outside the table, so callers can report or refuse it without
// touching fieldInfo.
static unsigned kindOf(const TFieldInfo* fieldInfo, unsigned fieldsSet, short field) {
    return field >= 0 && static_cast<unsigned>(field) < fieldsSet ? fieldInfo[field].kind : 0xFFFFu;
}

// A nonzero answer from alternateViewer means that the field needs no standard output.
void TCtreeTable::shellputfld(short field) {
    if (alternateViewer(field, image) != 0) return;
    std::string text;
    if (fieldText(field, text))
        shellprintf("%s\n", text.c_str());
    else
        shellprintf("shellputfld: field %u of unknown type %u\n", static_cast<unsigned>(field),
                    kindOf(fieldInfo, fieldsSet, field));
}

// Does not ask alternateViewer, so the log gets the standard text even where the console shows
// something else.
void TCtreeTable::debugputfld(short field) {
    std::string text;
    if (fieldText(field, text))
        debug(3, "%s", text.c_str());
    else
        debug(3, "debugputfld: field %u of unknown type %u", static_cast<unsigned>(field),
              kindOf(fieldInfo, fieldsSet, field));
    debug(3, "%s", "");
}

void TCtreeTable::debugputString(const char* text) {
    if (!text) text = "";
    debug(3, "'%s'", shellEscaped(text, strlen(text), "\\x%02X", false).c_str());
}

// Stores one entered value in the image. alternateEditor is asked first: a negative answer fails
// the entry, a positive one finishes it, and zero leads to the standard input below.
int TCtreeTable::shellinpfld(short field, int modify) {
    int answer = alternateEditor(field, image, modify);
    if (answer < 0) return -1;
    if (answer > 0) return 0;
    char line[SHELL_LINE_SIZE];
    // The line is taken before the field is checked, so an unusable field still uses up its
    // answer.
    shellgets(line, sizeof line);
    unsigned kind = kindOf(fieldInfo, fieldsSet, field);
    if (!image || kind == 0xFFFFu) {
        debug(1, "shellinpfld: field %u of unknown type %u\n", static_cast<unsigned>(field), kind);
        return -1;
    }
    const TFieldInfo& info = fieldInfo[field];
    char* at = image + info.offset;
    bool unsignedValue = info.unsignedFlag != 0;
    switch (kind) {
    case TFieldKindFixedString:
        cpychr(at, line, static_cast<short>(info.length));
        return 0;
    case TFieldKindVarString: {
        // The terminator stays inside the image even for a last string that fills it.
        int room = static_cast<int>(imageSize) - info.offset - 1;
        // With an image of 100 bytes, offset 90 and length 20, the room is 9 and 9 is passed on; a
        // length of 5 stays 5.
        cpyvar(at, line, static_cast<short>(info.length < room ? info.length : room));
        return 0;
    }
    case TFieldKindInt8:
    case TFieldKindInt32:
    case TFieldKindInt16:
    case TFieldKindInt64:
    case TFieldKindDouble: {
        // A number that does not fit the field is refused whole: the field keeps its value.
        TypedNumber read = readTypedNumber(line, kind, unsignedValue, at);
        if (read == TypedNumber::NotANumber)
            debug(1, "shellinpfld: field %d parse error (%s)\n", field, typedNumberName(kind));
        else if (read == TypedNumber::OutOfRange)
            debug(1, "shellinpfld: field %d truncation needed (%s)\n", field, typedNumberName(kind));
        // Any refusal becomes -1, on which shellAdd abandons the record.
        return read == TypedNumber::Read ? 0 : -1;
    }
    default: // binary bytes are not editable
        debug(1, "shellinpfld: field %u of unknown type %u\n", static_cast<unsigned>(field), kind);
        return -1;
    }
}

void TCtreeTable::printFieldLine(unsigned position, bool toLog) {
    short field = shellFieldOrder[position];
    const char* name = field >= 0 && static_cast<unsigned>(field) < fieldsSet ? fieldInfo[field].name : "";
    if (toLog) {
        debug(3, "%2d. %-15s: ", static_cast<int>(position) + 1, name);
        debugputfld(field);
    } else {
        shellprintf("%2d. %-15s: ", static_cast<int>(position) + 1, name);
        shellputfld(field);
    }
}

// Fields are printed only from the image, so a record passed in replaces the image's content and
// must be at least imageSize bytes long. Null prints what the image already holds.
void TCtreeTable::shellPrintRecord(void* record) {
    if (!image) {
        shellprintf("Not initialized.\n");
        return;
    }
    // The second test avoids copying the image onto itself, which memcpy does not allow.
    if (record && record != image) memcpy(image, record, imageSize);
    for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, false);
}

// Works like shellPrintRecord, including the overwritten image, but writes to the log at level 3.
void TCtreeTable::debugPrintRecord(void* record) {
    if (!image) {
        debug(3, "Not initialized.\n");
        return;
    }
    if (record && record != image) memcpy(image, record, imageSize);
    for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, true);
}
