/*
 * Builds one byte string from the flag, delimiter and text and hashes it into a name-based UUID.
 */
#include "base/GetObjectGuid.h"

#include <uuid/uuid.h>

namespace {
// The name space of object GUIDs (a fixed random UUID of ours).
const uuid_t kNamespace = {0x5b, 0x1e, 0x8c, 0x2a, 0x93, 0x4f, 0x4d, 0x61,
                           0xa0, 0x27, 0x6e, 0xc4, 0x11, 0xd2, 0x7b, 0x38};
} // namespace

COzError GetObjectGuid(const std::string& text, int flag, char delimiter, std::string& out) {
    std::string name;
    name.reserve(text.size() + 8);
    name += std::to_string(flag);
    // The NUL ends the flag's digits, so flag 1 with delimiter '2' differs from flag 12.
    name += '\0';
    name += delimiter;
    name += '\0';
    name += text;
    uuid_t id;
    uuid_generate_sha1(id, kNamespace, name.data(), name.size());
    char buffer[37];
    uuid_unparse_upper(id, buffer);
    out.assign(buffer, 36);
    return COzError::Success();
}
