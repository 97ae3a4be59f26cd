/*
 * Builds the log text from a clone, in which logText picks the fields to mask by the message's
 * class tag and hideText overwrites them before serializing, so the caller's message keeps its
 * values.
 */
#include "remoteIndexOps/BrowseLogText.h"

#include "xml/databrowse.h"

#include <memory>

namespace {

const char kHidden[] = "(hidden)";

// Replaces a set text field of the nested message at the end of `path` (field numbers, each
// step of the given class).
void hideText(KZMessageBase& message, std::initializer_list<std::pair<int, int>> path, int field) {
    KZMessageBase* at = &message;
    for (const auto& step : path) {
        // An absent step ends the walk, so masking adds no nested object to a message that lacks
        // one.
        if (!at->findobject(step.first)) return;
        at = at->getobject(step.first, 100, step.second);
        if (!at) return;
    }
    if (at->isset(field)) at->setstring(field, kHidden);
}

} // namespace

std::string idxbrowse::logText(const KZMessageBase& message) {
    std::unique_ptr<KZMessageBase> copy(message.clone());
    if (copy->getTagID() == databrowse::Tag_BrowseRequest) {
        hideText(*copy, {{21, databrowse::RequestDetails::ClassIndex}, {2, databrowse::IndexServerContext::ClassIndex}},
                 24);
    } else if (copy->getTagID() == databrowse::Tag_SecuredBrowseRequest) {
        hideText(*copy, {{10, databrowse::SecuredRequestBody::ClassIndex}}, 34);
        // Only the length survives: 512 bytes become "(512 bytes of system attributes)".
        if (copy->isset(27))
            copy->setstring(27, "(" + std::to_string(copy->getstring(27).size()) + " bytes of system attributes)");
    }
    std::string text;
    copy->serialize(text, false);
    return text;
}
