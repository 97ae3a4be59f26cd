// Showing and entering one field of the record image, and printing whole records on the
// console or into the table's log.
#include "ctree.h"
#include "icommon/ShellConsole.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

template <typename T>
T fieldValue(const char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void storeValue(char* at, T value) {
    memcpy(at, &value, sizeof value);
}

// How a number field is read from a line: its formats (unsigned, signed) and its width.
struct NumberEntry {
    unsigned kind;
    const char* name;
    const char* unsignedFormat;
    const char* signedFormat;
    size_t width;
};

const NumberEntry numberEntries[] = {
    {TFieldKindInt32, "int", "%u", "%d", 4},
    {TFieldKindInt16, "short", "%hu", "%hd", 2},
    {TFieldKindInt64, "int64", "%llu", "%lld", 8},
    {TFieldKindDouble, "double", "%lf", "%lf", 8},
};

const NumberEntry* findNumberEntry(unsigned kind) {
    for (const NumberEntry& entry : numberEntries)
        if (entry.kind == kind) return &entry;
    return nullptr;
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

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
        size_t limit = info.kind == TFieldKindFixedString ? static_cast<size_t>(info.length) : room;
        if (limit > room) limit = room;
        text = "'" + shellEscaped(at, strnlen(at, limit), "\\x%02X", false) + "'";
        return true;
    }
    case TFieldKindInt32:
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

static unsigned kindOf(const TFieldInfo* fieldInfo, unsigned fieldsSet, short field) {
    return field >= 0 && static_cast<unsigned>(field) < fieldsSet ? fieldInfo[field].kind : 0xFFFFu;
}

void TCtreeTable::shellputfld(short field) {
    if (alternateViewer(field, image) != 0) return;
    std::string text;
    if (fieldText(field, text))
        shellprintf("%s\n", text.c_str());
    else
        shellprintf("shellputfld: field %u of unknown type %u\n", static_cast<unsigned>(field),
                    kindOf(fieldInfo, fieldsSet, field));
}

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

int TCtreeTable::shellinpfld(short field, int modify) {
    int answer = alternateEditor(field, image, modify);
    if (answer < 0) return -1;
    if (answer > 0) return 0;
    char line[SHELL_LINE_SIZE];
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
        cpyvar(at, line, static_cast<short>(info.length < room ? info.length : room));
        return 0;
    }
    case TFieldKindInt8: {
        unsigned long unsignedNumber = 0;
        long signedNumber = 0;
        int parsed = unsignedValue ? sscanf(line, "%lu", &unsignedNumber) : sscanf(line, "%ld", &signedNumber);
        if (parsed != 1) {
            debug(1, "shellinpfld: field %d parse error (byte)\n", field);
            return -1;
        }
        bool fits = unsignedValue ? unsignedNumber <= 255 : signedNumber >= 0 && signedNumber <= 255;
        if (!fits) {
            debug(1, "shellinpfld: field %d truncation needed (byte)\n", field);
            return -1;
        }
        storeValue(at, static_cast<uint8_t>(unsignedValue ? unsignedNumber : static_cast<unsigned long>(signedNumber)));
        return 0;
    }
    case TFieldKindInt32:
    case TFieldKindInt16:
    case TFieldKindInt64:
    case TFieldKindDouble: {
        const NumberEntry* entry = findNumberEntry(kind);
        // Room for the widest number; sscanf fills the first `width` bytes with the typed value.
        union {
            unsigned long long wide;
            double real;
        } number;
        number.wide = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int parsed = sscanf(line, unsignedValue ? entry->unsignedFormat : entry->signedFormat, &number);
#pragma GCC diagnostic pop
        if (parsed != 1) {
            debug(1, "shellinpfld: field %d parse error (%s)\n", field, entry->name);
            return -1;
        }
        memcpy(at, &number, entry->width);
        return 0;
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

void TCtreeTable::shellPrintRecord(void* record) {
    if (!image) {
        shellprintf("Not initialized.\n");
        return;
    }
    if (record && record != image) memcpy(image, record, imageSize);
    for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, false);
}

void TCtreeTable::debugPrintRecord(void* record) {
    if (!image) {
        debug(3, "Not initialized.\n");
        return;
    }
    if (record && record != image) memcpy(image, record, imageSize);
    for (unsigned position = 0; position < numFields; ++position) printFieldLine(position, true);
}
